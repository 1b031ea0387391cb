#pragma once

#include <cstdint>

extern "C" {

// SEED block cipher (RFC 4269). Keys and blocks are 16 bytes, read as big-endian words.
void SEED_KeySchedKey(std::uint32_t* subkeys, const unsigned char* key);  // fills 32 words
void SEED_Encrypt(unsigned char* block, const std::uint32_t* subkeys);    // in place

}
