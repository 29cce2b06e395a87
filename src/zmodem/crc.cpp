#include "zmodem/crc.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

uint16_t Crc16::table[256];
uint16_t Crc16::built = 0;
uint32_t Crc32::table[256];
uint32_t Crc32::slices[8][256];
uint16_t Crc32::built = 0;

Crc16::Crc16(uint16_t initial) {
    if (built == 0) {
        for (uint16_t i = 0; i < 256; ++i) {
            uint16_t crc = 0;
            uint16_t a = static_cast<uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) {
                if ((crc ^ a) & 0x8000)
                    crc = static_cast<uint16_t>((crc << 1) ^ 0x1021);
                else
                    crc = static_cast<uint16_t>(crc << 1);
                a = static_cast<uint16_t>(a << 1);
            }
            table[i] = crc;
        }
        built = 1;
    }
    value = initial;
}

Crc32::Crc32(uint32_t initial) {
    if (built == 0) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t a = i;
            for (int k = 0; k < 8; ++k) a = (a & 1) ? (a >> 1) ^ 0xEDB88320u : a >> 1;
            table[i] = a;
            slices[0][i] = a;
        }
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i)
                slices[k][i] = (slices[k - 1][i] >> 8) ^ table[slices[k - 1][i] & 0xFF];
        built = 1;
    }
    value = initial;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// Blocks of 32 bytes and more fold with carry-less multiplication, sixteen
// bytes a step, on a processor that has it. The CRC's bit order puts the
// first byte's low bit at the highest power, so a 128-bit register holds
// x^127 in its bit 0: its low 64 bits are the high half H, the rest the low
// half L. Folding the next 16 bytes N in is X' = H*x^192 + L*x^128 + N
// (mod P, the degree kept under 128); in this bit order a carry-less product
// of two 64-bit halves comes out multiplied by x once more, so the constants
// are x^191 and x^127 mod P. What is left goes into the CRC through the table.
constexpr uint64_t reflected_power(unsigned k) {
    uint64_t v = 1;   // x^0, bit d = x^d, reduced by x^32 + 0x04C11DB7
    for (unsigned i = 0; i < k; ++i) {
        v <<= 1;
        if (v & (uint64_t{1} << 32)) v ^= 0x104C11DB7u;
    }
    uint64_t r = 0;   // bit 63 - d = x^d
    for (unsigned d = 0; d < 32; ++d)
        if (v & (uint64_t{1} << d)) r |= uint64_t{1} << (63 - d);
    return r;
}
constexpr uint64_t FOLD_HIGH = reflected_power(191);
constexpr uint64_t FOLD_LOW = reflected_power(127);

__attribute__((target("pclmul,sse2"))) uint32_t fold(uint32_t crc, const uint8_t* p, size_t blocks) {
    const __m128i k = _mm_set_epi64x(static_cast<long long>(FOLD_LOW), static_cast<long long>(FOLD_HIGH));
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                              _mm_cvtsi32_si128(static_cast<int>(crc)));
    for (size_t b = 1; b < blocks; ++b) {
        __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
        x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), n);
    }
    uint8_t left[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(left), x);
    uint32_t r = 0;
    for (uint8_t b : left) r = Crc32::table[(r ^ b) & 0xFF] ^ (r >> 8);
    return r;
}

// Until this is set (zero before any constructor runs) the tables do it all.
const bool can_fold = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}();
#endif

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void Crc32::update(const uint8_t* p, size_t n) {
    uint32_t crc = value;
#if defined(__x86_64__) || defined(__i386__)
    if (n >= 32 && can_fold) {
        size_t blocks = n / 16;
        crc = fold(crc, p, blocks);
        p += blocks * 16;
        n -= blocks * 16;
    }
#endif
    const auto& s = slices;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t one = le32(p) ^ crc;
        uint32_t two = le32(p + 4);
        crc = s[7][one & 0xFF] ^ s[6][(one >> 8) & 0xFF] ^ s[5][(one >> 16) & 0xFF] ^ s[4][one >> 24] ^
              s[3][two & 0xFF] ^ s[2][(two >> 8) & 0xFF] ^ s[1][(two >> 16) & 0xFF] ^ s[0][two >> 24];
    }
    for (; n > 0; --n) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    value = crc;
}
