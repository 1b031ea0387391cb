#include "controller/protocol_version.hpp"

namespace ArvennLink {

namespace {

std::int64_t MapDfNumber(std::int64_t n)
{
    if (n == 20001) return 20100;
    if (n == 20002 || n == 20004) return 20200;
    if (n == 20003) return 20201;
    if (n == 20005) return 20301;
    if (n >= 20006 && n <= 20010) return 20400;
    if (n >= 20011 && n <= 20013) return 20401;
    if (n >= 20014 && n <= 20028) return 20500;
    return n;
}

} // namespace

std::int64_t ProtocolVersionFromReply(const unsigned char* reply)
{
    constexpr int kText = 32;      // the second text
    constexpr int kTextEnd = 64;
    // 18 digits always fit an int64; a longer run is no version number a controller sends.
    constexpr int kMaxDigits = 18;
    std::int64_t n = 0;
    int digits = 0;
    for (int i = kText + 2; i < kTextEnd && digits < kMaxDigits; ++i, ++digits) {
        const unsigned char c = reply[i];
        if (c < '0' || c > '9')
            break;
        n = n * 10 + (c - '0');
    }
    if (reply[kText] == 'D' && reply[kText + 1] == 'F')
        return MapDfNumber(n);
    return n;
}

} // namespace ArvennLink
