// AES (FIPS-197) with tables built at compile time, the equivalent inverse cipher for decryption,
// and CBC chaining over a buffer.
#include "block/aes.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t p = 0;
    while (b) {
        if (b & 1)
            p ^= a;
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return p;
}

constexpr std::array<uint8_t, 256> make_sbox()
{
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++) {
        uint8_t inv = 0;
        for (int y = 1; y < 256 && x; y++)
            if (gf_mul(uint8_t(x), uint8_t(y)) == 1) {
                inv = uint8_t(y);
                break;
            }
        uint8_t b = inv, r = inv;
        for (int i = 0; i < 4; i++) {
            b = uint8_t((b << 1) | (b >> 7));
            r ^= b;
        }
        s[x] = uint8_t(r ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> SBOX = make_sbox();

constexpr std::array<uint8_t, 256> make_inv_sbox()
{
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++)
        s[SBOX[x]] = uint8_t(x);
    return s;
}

constexpr std::array<uint8_t, 256> INV_SBOX = make_inv_sbox();

constexpr uint32_t ror(uint32_t v, int n) { return n ? (v >> n) | (v << (32 - n)) : v; }

// Round tables: Te[k][x] is MixColumns of SubBytes(x) placed in row k; Td likewise for the
// inverse cipher. Tables for rows 1..3 are the row-0 table rotated.
using Table = std::array<std::array<uint32_t, 256>, 4>;

constexpr Table make_enc_table()
{
    Table t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = SBOX[x];
        uint32_t w = uint32_t(gf_mul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gf_mul(s, 3);
        for (int k = 0; k < 4; k++)
            t[k][x] = ror(w, 8 * k);
    }
    return t;
}

constexpr Table make_dec_table()
{
    Table t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = INV_SBOX[x];
        uint32_t w = uint32_t(gf_mul(s, 14)) << 24 | uint32_t(gf_mul(s, 9)) << 16 |
                     uint32_t(gf_mul(s, 13)) << 8 | gf_mul(s, 11);
        for (int k = 0; k < 4; k++)
            t[k][x] = ror(w, 8 * k);
    }
    return t;
}

constexpr Table TE = make_enc_table();
constexpr Table TD = make_dec_table();

constexpr uint32_t RCON[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                               0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

inline uint32_t load_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t sub_word(uint32_t w)
{
    return uint32_t(SBOX[w >> 24]) << 24 | uint32_t(SBOX[(w >> 16) & 0xff]) << 16 |
           uint32_t(SBOX[(w >> 8) & 0xff]) << 8 | SBOX[w & 0xff];
}

// Null buffers or keys are a caller's bug; the check stays in release builds.
void aes_check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "aes: assertion \"%s\" failed\n", what);
        abort();
    }
}

inline uint8_t byte_of(uint32_t w, int row) { return uint8_t(w >> (24 - 8 * row)); }

} // namespace

int AES_set_encrypt_key(const uint8_t *key, int bits, AesKey *schedule)
{
    if (!key || !schedule)
        return -1;
    if (bits != 128 && bits != 192 && bits != 256)
        return -2;
    int nk = bits / 32;
    schedule->rounds = nk + 6;
    int total = 4 * (schedule->rounds + 1);
    uint32_t *w = schedule->round_keys;
    for (int i = 0; i < nk; i++)
        w[i] = load_be32(key + 4 * i);
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ RCON[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    return 0;
}

int AES_set_decrypt_key(const uint8_t *key, int bits, AesKey *schedule)
{
    int ret = AES_set_encrypt_key(key, bits, schedule);
    if (ret < 0)
        return ret;
    uint32_t *w = schedule->round_keys;
    int rounds = schedule->rounds;
    // Reverse the order of the round keys, four words at a time.
    for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4)
        for (int k = 0; k < 4; k++) {
            uint32_t t = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = t;
        }
    // InvMixColumns on every round key but the first and the last: TD of SBOX(b) is the inverse
    // mix of byte b alone.
    for (int i = 4; i < 4 * rounds; i++) {
        uint32_t v = w[i];
        w[i] = TD[0][SBOX[byte_of(v, 0)]] ^ TD[1][SBOX[byte_of(v, 1)]] ^ TD[2][SBOX[byte_of(v, 2)]] ^
               TD[3][SBOX[byte_of(v, 3)]];
    }
    return 0;
}

namespace {

// One block through the rounds. Row r of the state is rotated by r * Shift columns: encryption
// passes Shift 1 (rows rotate left), decryption Shift 3 (rows rotate right), with the matching
// round tables and final S-box.
template <int Shift>
void aes_crypt_block(const uint8_t *in, uint8_t *out, const AesKey *key, const Table &T,
                     const std::array<uint8_t, 256> &S)
{
    aes_check(in && out && key, "in && out && key");
    auto col = [](int c, int row) { return (c + row * Shift) & 3; };
    const uint32_t *rk = key->round_keys;
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; c++)
        s[c] = load_be32(in + 4 * c) ^ rk[c];
    for (int r = 1; r < key->rounds; r++) {
        rk += 4;
        for (int c = 0; c < 4; c++)
            t[c] = T[0][byte_of(s[c], 0)] ^ T[1][byte_of(s[col(c, 1)], 1)] ^ T[2][byte_of(s[col(c, 2)], 2)] ^
                   T[3][byte_of(s[col(c, 3)], 3)] ^ rk[c];
        memcpy(s, t, sizeof s);
    }
    rk += 4;
    for (int c = 0; c < 4; c++) {
        uint32_t v = uint32_t(S[byte_of(s[c], 0)]) << 24 | uint32_t(S[byte_of(s[col(c, 1)], 1)]) << 16 |
                     uint32_t(S[byte_of(s[col(c, 2)], 2)]) << 8 | S[byte_of(s[col(c, 3)], 3)];
        store_be32(out + 4 * c, v ^ rk[c]);
    }
}

} // namespace

void AES_encrypt(const uint8_t *in, uint8_t *out, const AesKey *key)
{
    aes_crypt_block<1>(in, out, key, TE, SBOX);
}

void AES_decrypt(const uint8_t *in, uint8_t *out, const AesKey *key)
{
    aes_crypt_block<3>(in, out, key, TD, INV_SBOX);
}

void AES_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t length, const AesKey *key, uint8_t *ivec,
                     int encrypt)
{
    aes_check(in && out && key && ivec, "in && out && key && ivec");
    uint8_t block[AES_BLOCK_SIZE];
    while (length > 0) {
        // A trailing partial block is processed as if zero-padded; only its own bytes are written,
        // so the output never grows past length.
        size_t n = length < size_t(AES_BLOCK_SIZE) ? length : size_t(AES_BLOCK_SIZE);
        uint8_t src[AES_BLOCK_SIZE] = {};
        memcpy(src, in, n);
        if (encrypt) {
            for (int i = 0; i < AES_BLOCK_SIZE; i++)
                block[i] = src[i] ^ ivec[i];
            AES_encrypt(block, block, key);
            memcpy(ivec, block, AES_BLOCK_SIZE);
        } else {
            AES_decrypt(src, block, key);
            for (int i = 0; i < AES_BLOCK_SIZE; i++)
                block[i] ^= ivec[i];
            memcpy(ivec, src, AES_BLOCK_SIZE);
        }
        memcpy(out, block, n);
        in += n;
        out += n;
        length -= n;
    }
}

void aes_crypt_sectors(int64_t sector_num, uint8_t *out_buf, const uint8_t *in_buf, int nb_sectors, int enc,
                       const AesKey *key)
{
    for (int i = 0; i < nb_sectors; i++) {
        uint8_t iv[16] = {};
        uint64_t n = uint64_t(sector_num + i);
        for (int b = 0; b < 8; b++)
            iv[b] = uint8_t(n >> (8 * b));
        AES_cbc_encrypt(in_buf + 512 * i, out_buf + 512 * i, 512, key, iv, enc);
    }
}

int aes_set_image_key(const char *password, AesKey *encrypt_key, AesKey *decrypt_key)
{
    uint8_t keybuf[16] = {};
    size_t len = strlen(password);
    memcpy(keybuf, password, len < 16 ? len : 16);
    if (AES_set_encrypt_key(keybuf, 128, encrypt_key) != 0)
        return -1;
    if (AES_set_decrypt_key(keybuf, 128, decrypt_key) != 0)
        return -1;
    return 0;
}
