/*
 * Checks code that reads fixed-layout byte records: a protocol number parsed from a version reply,
 * a bounded store for monitoring data, and byte corrections that depend on the flange board. The
 * tests build their records by hand, so a failing value can be traced to one offset.
 */
#include "controller/flange_correction.hpp"
#include "controller/monitoring_record.hpp"
#include "controller/protocol_version.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Puts the text at offset 32 of a zeroed reply and cuts it to 32 bytes, so a shorter text is
// followed by zeros.
std::vector<unsigned char> VersionReply(const std::string& second)
{
    std::vector<unsigned char> reply(288, 0);
    std::memcpy(reply.data() + 32, second.data(), std::min<std::size_t>(second.size(), 32));
    return reply;
}

TEST(ProtocolVersion, MapsDfNumbersAndPassesOthersAsRead)
{
    // Numbers outside the mapping come back unchanged, as 20029 does. The prefix counts too:
    // DF20005 becomes 20301 while GF20005 stays 20005.
    const struct {
        std::string text;
        std::int64_t version;
    } cases[] = {
        {"DF20001", 20100}, {"DF20002", 20200}, {"DF20004", 20200}, {"DF20003", 20201},
        {"DF20005", 20301}, {"DF20006", 20400}, {"DF20010", 20400}, {"DF20011", 20401},
        {"DF20013", 20401}, {"DF20014", 20500}, {"DF20028", 20500}, {"DF20029", 20029},
        {"DF20000", 20000}, {"GF20005", 20005}, {"DF20005abc", 20301}, {"GFXXXXXX", 0},
        {"", 0},
        // 32 digits run to the end of the text: read no further than the text, never overflow.
        {"DF999999999999999999999999999999", 999999999999999999},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ArvennLink::ProtocolVersionFromReply(VersionReply(c.text).data()), c.version) << c.text;
}

TEST(MonitoringRecord, ShortStoreLeavesZerosAndReadsStayInside)
{
    ArvennLink::CMonitoringData record;
    std::vector<unsigned char> full(517, 0xEE);
    record.Store(full.data(), full.size());
    // Shorter than the first store, so a leftover 0xEE past byte 99 would show that old data
    // survived.
    std::vector<unsigned char> shorter(100, 0x11);
    record.Store(shorter.data(), shorter.size());

    unsigned char copy[517];
    record.CopyTo(copy);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(copy[i], 0x11) << i;
    for (int i = 100; i < 517; ++i)
        ASSERT_EQ(copy[i], 0) << i;

    float f = 1.0f;
    // 513 + 4 = 517 just fits the record; 514 would end one byte past it.
    EXPECT_TRUE(record.Read(513, &f, 4));
    EXPECT_FALSE(record.Read(514, &f, 4));
    EXPECT_EQ(f, 0.0f);
    // Adding 4 to this offset wraps round to 2, so a bounds check on the plain sum would let it
    // through.
    EXPECT_EQ(record.ReadAt<std::uint32_t>(static_cast<std::size_t>(-2)), 0u);

    const float pos = 12.5f;
    std::vector<unsigned char> joints(517, 0);
    std::memcpy(joints.data() + ArvennLink::monitoring::kJointPositions, &pos, 4);
    record.Store(joints.data(), joints.size());
    EXPECT_EQ(record.ReadAt<float>(ArvennLink::monitoring::kJointPositions), 12.5f);
}

TEST(FlangeBoardCorrections, OldAndNewBoards)
{
    std::vector<unsigned char> record(1143, 0);
    auto set = [&] {
        record[1119] = 48;    // above 47: raised on an old board
        record[1129] = 47;    // not above 47: kept
        record[1120] = '1';
        record[1130] = '2';
        // The result must be 104, which is 360 - 256, on both kinds of board.
        record[1107] = 30;    // 360 modulo 256
    };
    set();
    ArvennLink::ApplyFlangeBoardCorrections(record.data(), false);
    EXPECT_EQ(record[1119], 49);
    EXPECT_EQ(record[1129], 47);
    EXPECT_EQ(record[1120], '2');
    EXPECT_EQ(record[1130], '1');
    EXPECT_EQ(record[1107], 104);

    set();
    // On a new board '3' and the 48 stay as they are, yet byte 1130 still turns from '2' to '1'.
    record[1120] = '3';
    ArvennLink::ApplyFlangeBoardCorrections(record.data(), true);
    EXPECT_EQ(record[1119], 48);
    EXPECT_EQ(record[1120], '3');
    EXPECT_EQ(record[1130], '1');
    EXPECT_EQ(record[1107], 104);
}

} // namespace
