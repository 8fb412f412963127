// AES against the FIPS-197 example vectors, key-length checks and CBC over sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "block/aes.h"

namespace {

// Each pair of digits goes through base-16 stoul into one byte, so "00ff" gives {0x00, 0xff}. The
// i + 1 bound drops an odd last digit, and an empty string gives an empty vector.
std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// The strings are hex: key has bits / 4 digits, while plain and cipher have 32 each, one 16-byte
// block whatever the key length.
struct Vector {
    int bits;
    const char *key, *plain, *cipher;
};

const Vector FIPS197[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // FIPS-197 appendix B.
    {128, "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
};

TEST(Aes, Fips197Vectors)
{
    for (const Vector &v : FIPS197) {
        SCOPED_TRACE(v.key);
        auto key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
        // Two schedules from the same key: the one prepared for decryption does not serve
        // AES_encrypt, nor the other way round.
        AesKey enc, dec;
        ASSERT_EQ(AES_set_encrypt_key(key.data(), v.bits, &enc), 0);
        ASSERT_EQ(AES_set_decrypt_key(key.data(), v.bits, &dec), 0);
        // 128, 192 and 256 bits give 10, 12 and 14 rounds.
        EXPECT_EQ(enc.rounds, v.bits / 32 + 6);
        uint8_t out[16];
        AES_encrypt(plain.data(), out, &enc);
        EXPECT_EQ(0, memcmp(out, cipher.data(), 16));
        AES_decrypt(out, out, &dec); // in place
        EXPECT_EQ(0, memcmp(out, plain.data(), 16));
    }
}

TEST(Aes, KeyLengthAndNullChecks)
{
    uint8_t key[32] = {};
    AesKey k;
    // 127 and 129 sit on either side of a valid length, and 24 is a 192-bit key counted in bytes.
    // A wrong length gives -2, a null pointer -1.
    for (int bits : {0, 24, 64, 127, 129, 512})
        EXPECT_EQ(AES_set_encrypt_key(key, bits, &k), -2) << bits;
    EXPECT_EQ(AES_set_decrypt_key(key, 64, &k), -2);
    // The length is valid in both null checks, so only the pointer can cause the -1.
    EXPECT_EQ(AES_set_encrypt_key(nullptr, 128, &k), -1);
    EXPECT_EQ(AES_set_decrypt_key(key, 128, nullptr), -1);
}

// The image formats encrypt each sector as its own CBC run, the vector being the sector number.
void sector_cbc(uint8_t *buf, uint64_t sector, const AesKey *key, int encrypt)
{
    // Sector 5 gives 05 followed by fifteen zero bytes: the number is stored low byte first in
    // eight bytes. The array is built anew on each call because AES_cbc_encrypt overwrites it.
    uint8_t iv[16] = {};
    for (int i = 0; i < 8; i++)
        iv[i] = uint8_t(sector >> (8 * i));
    AES_cbc_encrypt(buf, buf, 512, key, iv, encrypt);
}

TEST(Aes, CbcSectorsInPlace)
{
    uint8_t key[16] = "password";
    AesKey enc, dec;
    ASSERT_EQ(AES_set_encrypt_key(key, 128, &enc), 0);
    ASSERT_EQ(AES_set_decrypt_key(key, 128, &dec), 0);
    uint8_t plain[512], a[512], b[512];
    for (int i = 0; i < 512; i++)
        plain[i] = uint8_t(i * 7);
    memcpy(a, plain, 512);
    memcpy(b, plain, 512);
    sector_cbc(a, 5, &enc, 1);
    // Both buffers hold the same plaintext under the same key, so a and b can differ only through
    // the sector number in the vector.
    sector_cbc(b, 6, &enc, 1);
    EXPECT_NE(0, memcmp(a, plain, 512));
    EXPECT_NE(0, memcmp(a, b, 512));
    sector_cbc(a, 5, &dec, 0);
    sector_cbc(b, 6, &dec, 0);
    EXPECT_EQ(0, memcmp(a, plain, 512));
    EXPECT_EQ(0, memcmp(b, plain, 512));
}

TEST(Aes, CbcChainsAcrossCalls)
{
    // Two calls of 32 bytes each give the same result as one of 64: the vector carries on.
    uint8_t key[16] = {1, 2, 3};
    AesKey enc;
    ASSERT_EQ(AES_set_encrypt_key(key, 128, &enc), 0);
    uint8_t data[64];
    for (int i = 0; i < 64; i++)
        data[i] = uint8_t(i);
    // Each run needs its own copy of the starting vector, since the calls change it.
    uint8_t one[64], two[64], iv1[16] = {9}, iv2[16] = {9};
    AES_cbc_encrypt(data, one, 64, &enc, iv1, 1);
    AES_cbc_encrypt(data, two, 32, &enc, iv2, 1);
    AES_cbc_encrypt(data + 32, two + 32, 32, &enc, iv2, 1);
    EXPECT_EQ(0, memcmp(one, two, 64));
    EXPECT_EQ(0, memcmp(iv1, iv2, 16));
    // What the call leaves in the vector is the last ciphertext block, bytes 48 to 63 here, which
    // is what the next call must chain from.
    EXPECT_EQ(0, memcmp(iv1, one + 48, 16));
}

} // namespace
