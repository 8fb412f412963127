// AES block cipher (128-, 192- and 256-bit keys) and CBC mode over a buffer, as the encrypted
// copy-on-write image formats use it. No key is kept here: callers pass the schedules they built.
#pragma once

#include <cstddef>
#include <cstdint>

struct AesKey {
    uint32_t round_keys[60]; // 4 x (rounds + 1) words used
    int rounds;              // 10, 12 or 14
};

enum { AES_BLOCK_SIZE = 16, AES_DECRYPT = 0, AES_ENCRYPT = 1 };

// aes.cpp
int AES_set_encrypt_key(const uint8_t *key, int bits, AesKey *schedule);
int AES_set_decrypt_key(const uint8_t *key, int bits, AesKey *schedule);
void AES_encrypt(const uint8_t *in, uint8_t *out, const AesKey *key);
void AES_decrypt(const uint8_t *in, uint8_t *out, const AesKey *key);
void AES_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t length, const AesKey *key, uint8_t *ivec,
                     int encrypt);

// The copy-on-write formats' sector encryption: each 512-byte sector in CBC mode with the guest
// sector number (64-bit little-endian, then 8 zero bytes) as initialisation vector.
void aes_crypt_sectors(int64_t sector_num, uint8_t *out_buf, const uint8_t *in_buf, int nb_sectors, int enc,
                       const AesKey *key);
// Both schedules of a 128-bit key made from the first 16 bytes of a password (zero-padded);
// 0 or -1.
int aes_set_image_key(const char *password, AesKey *encrypt_key, AesKey *decrypt_key);
