// DES against published vectors, both directions.
#include <gtest/gtest.h>

#include <cstring>

#include "ui/des.h"

namespace {

// Checks the cipher against known triples of key, plaintext and ciphertext, then the saving and
// restoring of its key schedule. That schedule is state shared by the calls: a block is processed
// with whichever one was loaded last.
struct DesVector {
    uint8_t key[8], plain[8], cipher[8];
};

// The classic worked example and two rows of the NBS validation tables.
constexpr DesVector vectors[] = {
    {{0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
     {0x85, 0xe8, 0x13, 0x54, 0x0f, 0x0a, 0xb4, 0x05}},
    {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0x80, 0, 0, 0, 0, 0, 0, 0},
     {0x95, 0xf8, 0xa5, 0xe5, 0xdd, 0x31, 0xd9, 0x00}},
    {{0x7c, 0xa1, 0x10, 0x45, 0x4a, 0x1a, 0x6e, 0x57}, {0x01, 0xa1, 0xd6, 0xd0, 0x39, 0x77, 0x67, 0x42},
     {0x69, 0x0f, 0x5b, 0x0d, 0x9a, 0x26, 0x93, 0x9b}},
};

TEST(Des, PublishedVectors)
{
    for (const DesVector &v : vectors) {
        uint8_t out[8];
        des_set_key(v.key, DES_ENCRYPT);
        des_encrypt_block(v.plain, out);
        EXPECT_EQ(0, memcmp(out, v.cipher, 8)) << "encrypting with key " << int(v.key[0]);
        // The direction is part of the schedule, so the same block function decrypts after this
        // call.
        des_set_key(v.key, DES_DECRYPT);
        des_encrypt_block(v.cipher, out);
        EXPECT_EQ(0, memcmp(out, v.plain, 8)) << "decrypting with key " << int(v.key[0]);
    }
}

TEST(Des, ScheduleCopiedOutAndIn)
{
    // DES has 16 rounds, with two words here for each.
    uint32_t saved[32];
    uint8_t a[8], b[8];
    des_set_key(vectors[0].key, DES_ENCRYPT);
    des_get_key_schedule(saved);
    // Replaces the active schedule, so the match below can come only from the restored copy.
    des_set_key(vectors[1].key, DES_ENCRYPT);
    des_use_key_schedule(saved);
    des_encrypt_block(vectors[0].plain, a);
    EXPECT_EQ(0, memcmp(a, vectors[0].cipher, 8));
    des_set_key(vectors[1].key, DES_ENCRYPT);
    des_encrypt_block(vectors[1].plain, b);
    EXPECT_EQ(0, memcmp(b, vectors[1].cipher, 8));
}

} // namespace
