/*
 * Checks the CRC-32 and SEED block cipher routines against known answers. The CRC tests compare
 * whole 64-bit results, table entries and the effect of single-bit changes. The SEED test turns
 * hex text into bytes, derives the subkeys, encrypts one block in place and compares it with the
 * expected cipher text, with guard values around both outputs to catch writes outside them.
 */
#include "controller/crc32.hpp"
#include "controller/seed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// The text must hold at least 32 hex digits; each pair makes one byte, so "1f" becomes 31.
std::array<unsigned char, 16> hex16(const char* hex) {
    std::array<unsigned char, 16> out{};
    for (int i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return out;
}

const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST(Crc32, KnownValuesAndUpperHalf) {
    // The low half is the usual CRC-32 check value; the high half of the 64-bit result is all
    // ones, and callers comparing with a 32-bit CRC must mask it, as done below.
    EXPECT_EQ(Crc32(bytes("123456789"), 9), 0xFFFFFFFFCBF43926ull);
    EXPECT_EQ(Crc32(bytes(""), 0), 0xFFFFFFFF00000000ull);
    EXPECT_EQ(Crc32(bytes("The quick brown fox jumps over the lazy dog"), 43) & 0xFFFFFFFFu, 0x414FA339u);
    // The table has no high bits, so the ones in the upper half of a result do not come from it.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(Crc32Table[i] >> 32, 0u) << i;
    EXPECT_EQ(Crc32Table[1], 0x77073096u);
    EXPECT_EQ(Crc32Table[255], 0x2D02EF8Du);
}

TEST(Crc32, OneChangedByteChangesTheCrc) {
    unsigned char data[64];
    for (int i = 0; i < 64; ++i) data[i] = static_cast<unsigned char>(i * 7);
    const std::uint64_t base = Crc32(data, sizeof data);
    // The same input again gives the same result, so nothing carries over between calls.
    EXPECT_EQ(Crc32(data, sizeof data), base);
    for (int i = 0; i < 64; ++i) {
        data[i] ^= 0x01;
        EXPECT_NE(Crc32(data, sizeof data), base) << i;
        // Flipping the bit back keeps each pass exactly one bit away from the data behind base.
        data[i] ^= 0x01;
    }
}

struct SeedVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// The four of RFC 4269, then four made with an independent implementation.
const SeedVector kSeedVectors[] = {
    {"00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f", "5ebac6e0054e166819aff1cc6d346cdb"},
    {"000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000", "c11f22f20140505084483597e4370f43"},
    {"4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d", "ee54d13ebcae706d226bc3142cd40d4a"},
    {"28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7", "9b9b7bfcd1813cb95d0b3618f40f5122"},
    {"0123456789abcdeffedcba9876543210", "00112233445566778899aabbccddeeff", "778d1f07dc2f605179f3f78dc8ac872a"},
    {"0123456789abcdeffedcba9876543210", "ffffffffffffffffffffffffffffffff", "4f2a81a255ef740606f08bf828ba9141"},
    {"ffffffffffffffffffffffffffffffff", "00112233445566778899aabbccddeeff", "bdb72970b69bcadfad0775540583a959"},
    {"ffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffffff", "bcb9e68bc5296b2b8e42fb4cf7a2b3ca"},
};

TEST(Seed, ReproducesReferenceVectorsAndStaysInItsBlock) {
    for (const auto& v : kSeedVectors) {
        const auto key = hex16(v.key);
        std::uint32_t subkeys[32 + 1];
        // The guard sits just past the 32 subkey words, so a key schedule writing one word too
        // many would change it.
        subkeys[32] = 0xA5A5A5A5u;
        SEED_KeySchedKey(subkeys, key.data());
        EXPECT_EQ(subkeys[32], 0xA5A5A5A5u);

        unsigned char buffer[16 + 2];
        // The block occupies bytes 1 to 16, with a guard byte on either side.
        buffer[0] = buffer[17] = 0x5A;
        const auto plain = hex16(v.plain);
        std::memcpy(buffer + 1, plain.data(), 16);
        SEED_Encrypt(buffer + 1, subkeys);
        // Key and plain text are both printed on failure, because some vectors share a key.
        EXPECT_EQ(0, std::memcmp(buffer + 1, hex16(v.cipher).data(), 16)) << v.key << " " << v.plain;
        EXPECT_EQ(buffer[0], 0x5A);
        EXPECT_EQ(buffer[17], 0x5A);
    }
}

}  // namespace
