/*
 * Keeps cached seconds clocks, one shared pseudo-random generator, an in-place sort with a
 * matching search, and conversions for bytes, texts and threads. The cached clocks are relaxed
 * atomics: RefreshCachedClocks writes them, and the steady-to-wall conversion and the time since
 * start read them instead of asking the system. Draws go through one mutex-guarded state that
 * seeds itself on first use if nobody has. SortElements and BinarySearch work on raw memory with a
 * caller's compare function, so the array must be sorted by the same order the search uses. The
 * other helpers keep no state here.
 */
#include "sync/util/util_helpers.h"

#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/util/byte_vector.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_util.h"
#include "sync/util/text_helpers.h"

namespace {

// 30 * 365 * 86400 = 946080000 seconds, in nanoseconds. Added to the uptime it still leaves an
// int64_t room for more than 200 years.
constexpr int64_t kThirtyYearsNs = 946080000000000000;

// Each atomic stands alone and orders no other memory, so relaxed access is enough. A reader may
// therefore pair a new wall second with the steady second of the refresh before.
std::atomic<int64_t> g_cached_steady{GetSteadySeconds()};
std::atomic<int64_t> g_cached_wall{static_cast<int64_t>(time(nullptr))};
// Must hold a GetSteadySeconds() value, not a wall time, because GetSecondsSinceStart subtracts it
// from the steady clock. While it is 0, that difference is the whole shifted steady value.
std::atomic<int64_t> g_start_seconds{0};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, so a leap day falls at the end of its year and needs no
    // special case. January and February belong to the year before.
    year -= month <= 2;
    // Division truncates towards zero, so negative years are shifted by 399 first to land in the
    // right 400-year era.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // Month lengths from March on follow the 153-days-per-5-months pattern. January has month
    // index 10: (153 * 10 + 2) / 5 = 306 days lie before it.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01: era 4, year_of_era 369, day_of_era 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// Numbers the calendar day that t falls on in the local time zone. Going through the date rather
// than dividing seconds by 86400 keeps days of 23 or 25 hours at daylight-saving changes counting
// as one. On false, *day is left unset.
bool LocalDayNumber(int64_t t, int64_t* day) {
    const time_t tt = static_cast<time_t>(t);
    struct tm local;
    if (!localtime_r(&tt, &local)) return false;
    *day = DaysFromCivil(int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday);
    return true;
}

}  // namespace

int64_t GetSteadySeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    return (ns + kThirtyYearsNs) / 1000000000;
}

int64_t GetCachedSteadySeconds() {
    return g_cached_steady.load(std::memory_order_relaxed);
}
int64_t GetCachedWallSeconds() {
    return g_cached_wall.load(std::memory_order_relaxed);
}
void SetCachedSteadySeconds(int64_t seconds) {
    g_cached_steady.store(seconds, std::memory_order_relaxed);
}
void SetCachedWallSeconds(int64_t seconds) {
    g_cached_wall.store(seconds, std::memory_order_relaxed);
}

void RefreshCachedClocks() {
    // The two clocks are stored one after the other, not as a unit.
    SetCachedWallSeconds(static_cast<int64_t>(time(nullptr)));
    SetCachedSteadySeconds(GetSteadySeconds());
}

int64_t SteadyToWallSeconds(int64_t steady) {
    if (steady == 0 || steady == -1) return steady;
    // Takes the age of the time from the steady clock and applies it to the wall clock: steady
    // 1000 with cached steady 1010 and cached wall 5010 gives 5000. A later change of the wall
    // clock thus moves the result for the same steady time.
    return steady - GetCachedSteadySeconds() + GetCachedWallSeconds();
}

void SetStartSeconds(int64_t seconds) {
    g_start_seconds.store(seconds, std::memory_order_relaxed);
}
int64_t GetStartSeconds() {
    return g_start_seconds.load(std::memory_order_relaxed);
}
int64_t GetSecondsSinceStart() {
    return GetCachedSteadySeconds() - GetStartSeconds();
}

// Cuts at UTC midnight, not local midnight: 90000 gives 86400.
int64_t FloorToDay(int64_t t) {
    return t / 86400 * 86400;
}
int64_t FloorToHour(int64_t t) {
    return t / 3600 * 3600;
}

int64_t GetUtcOffsetSeconds() {
    const time_t now = time(nullptr);
    struct tm utc;
    if (!gmtime_r(&now, &utc)) return 0;
    // gmtime_r sets the flag to 0, which would make mktime assume standard time; -1 lets it work
    // out whether daylight saving applies.
    utc.tm_isdst = -1;
    // mktime reads the UTC fields as if they were local time, so its result is off by exactly the
    // offset. Two hours east of UTC it returns now - 7200, and the difference is 7200.
    return static_cast<int64_t>(now) - static_cast<int64_t>(mktime(&utc));
}

bool IsOtherLocalDay(int64_t t1, int64_t t2) {
    int64_t d1, d2;
    if (!LocalDayNumber(t1, &d1) || !LocalDayNumber(t2, &d2)) return false;
    return d1 != d2;
}

int64_t LocalDaysBetween(int64_t t1, int64_t t2) {
    int64_t d1, d2;
    if (!LocalDayNumber(t1, &d1) || !LocalDayNumber(t2, &d2)) return 0;
    return d1 - d2;
}

// ---- Pseudo-random generator ---------------------------------------------------

namespace {

constexpr int kMtN = 624;
constexpr int kMtM = 397;

// The methods take no lock themselves; the caller must hold `lock` around each of them. `index` is
// the next word to hand out: kMtN means the block is used up, kMtN + 1 that no seed was ever set.
struct Mt19937State {
    std::mutex lock;
    uint64_t words[kMtN];
    int index = kMtN + 1;  // not seeded yet

    void Seed(uint32_t seed) {
        words[0] = seed;
        for (int i = 1; i < kMtN; ++i) {
            // The product stays 64 bits wide. Cutting the words to 32 bits would change the whole
            // sequence, since the shifts here and in Next bring high bits down into the low ones.
            words[i] =
                1812433253ull * (words[i - 1] ^ (words[i - 1] >> 30)) + static_cast<uint64_t>(i);
        }
        // Marks the block as used up, so the next draw runs Regenerate before handing anything
        // out.
        index = kMtN;
    }

    void SeedArray(const uint32_t* key, size_t length) {
        Seed(19650218u);
        int i = 1;
        size_t j = 0;
        // Runs at least once over the state and once over the key, whichever is longer, so each
        // key word takes part. An empty key is never read: `length` is tested before key[j], and j
        // falls back to 0 each round.
        for (size_t k = std::max<size_t>(kMtN, length); k > 0; --k) {
            words[i] = (words[i] ^ ((words[i - 1] ^ (words[i - 1] >> 30)) * 1664525ull)) +
                       (length ? key[j] : 0) + j;
            ++i;
            ++j;
            if (i >= kMtN) {
                // Position 0 serves as the predecessor of position 1, so the last word is copied
                // there before i wraps.
                words[0] = words[kMtN - 1];
                i = 1;
            }
            if (j >= length) j = 0;
        }
        for (int k = kMtN - 1; k > 0; --k) {
            words[i] = (words[i] ^ ((words[i - 1] ^ (words[i - 1] >> 30)) * 1566083941ull)) -
                       static_cast<uint64_t>(i);
            if (++i >= kMtN) {
                words[0] = words[kMtN - 1];
                i = 1;
            }
        }
        // Guarantees a state that is not all zero, since an all-zero state would yield zeros
        // forever.
        words[0] = 0x80000000u;
    }

    // Renews all 624 words in place. The ascending order matters: later steps read words that
    // earlier steps of the same pass have already replaced.
    void Regenerate() {
        static const uint64_t kMag[2] = {0, 0x9908b0dfu};
        auto twist = [&](int kk, int next, int far) {
            const uint64_t y = (words[kk] & 0x80000000u) | (words[next] & 0x7fffffffu);
            words[kk] = words[far] ^ (y >> 1) ^ kMag[y & 1];
        };
        int kk = 0;
        // Two loops and a final step avoid a modulo: up to kk = 226 the far word is kk + 397, from
        // 227 on it is kk - 227, and the last word takes words[0] as its neighbour.
        for (; kk < kMtN - kMtM; ++kk) twist(kk, kk + 1, kk + kMtM);
        for (; kk < kMtN - 1; ++kk) twist(kk, kk + 1, kk + (kMtM - kMtN));
        twist(kMtN - 1, 0, kMtM - 1);
        index = 0;
    }

    uint64_t Next() {
        if (index >= kMtN) {
            if (index == kMtN + 1) Seed(5489u);
            Regenerate();
        }
        // The stored word stays untouched; the shifts below only scramble the copy that is
        // returned, because Regenerate needs the raw state.
        uint64_t y = words[index++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }
};

Mt19937State& Generator() {
    // Built on first use, so a draw made while other static objects are still being initialised
    // finds a working state.
    static Mt19937State state;
    return state;
}

}  // namespace

void Mt19937Seed(uint32_t seed) {
    Mt19937State& g = Generator();
    std::lock_guard<std::mutex> hold(g.lock);
    g.Seed(seed);
}

void Mt19937SeedArray(const uint32_t* key, size_t length) {
    Mt19937State& g = Generator();
    std::lock_guard<std::mutex> hold(g.lock);
    g.SeedArray(key, length);
}

uint64_t Mt19937Next() {
    Mt19937State& g = Generator();
    std::lock_guard<std::mutex> hold(g.lock);
    return g.Next();
}

void FillPseudoRandom(void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // The lock is taken per draw, not for the whole buffer, so threads filling at the same
        // time share out the sequence between them. Eleven bytes cost two draws, the second giving
        // its three low bytes.
        uint64_t draw = Mt19937Next();
        const size_t n = std::min<size_t>(length, 8);
        for (size_t i = 0; i < n; ++i, draw >>= 8) *out++ = static_cast<uint8_t>(draw);
        length -= n;
    }
}

void SeedRandom() {
    uint32_t seed = 0;
    HARD_ASSERT(GetRandomBytes(&seed, sizeof(seed)) >= sizeof(seed));
    // Affects rand() only; the Mt19937 state has its own seeding calls.
    srand(seed);
}

bool FillSecureRandom(void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the
        // loop. On any other error the buffer may be partly filled and must not be used.
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// ---- Sorting, searching and bytes ------------------------------------------------

namespace {

void SwapBytes(char* a, char* b, size_t n) {
    if (a == b) return;
    for (size_t i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

// Finishes a short range by moving its largest element to the end, repeatedly.
void SelectionSort(char* base, size_t lo, size_t hi, size_t size, ElementCompare compare) {
    // Both bounds are inclusive. After each round the element at hi is final, so the range shrinks
    // from the top until one element is left.
    for (; hi > lo; --hi) {
        size_t largest = lo;
        for (size_t i = lo + 1; i <= hi; ++i) {
            if (compare(base + i * size, base + largest * size) > 0) largest = i;
        }
        SwapBytes(base + largest * size, base + hi * size, size);
    }
}

// Partitions [lo, hi] around its middle element; returns the pivot's place.
size_t Partition(char* base, size_t lo, size_t hi, size_t size, ElementCompare compare) {
    auto at = [&](size_t i) { return base + i * size; };
    // The pivot is parked at lo so that the swaps below cannot move it. Starting from the middle
    // keeps already sorted input from splitting badly.
    SwapBytes(at(lo), at(lo + (hi - lo + 1) / 2), size);
    size_t i = lo + 1;
    size_t j = hi;
    // Elements before i are not above the pivot, those after j are above it. With 4 9 2 5 1 8 3
    // the pivot is 5; 9 and 3 change places, j stops on the 1, and the final swap gives 1 3 2 4 5
    // 8 9 with place 4 returned.
    for (;;) {
        while (i <= j && compare(at(i), at(lo)) <= 0) ++i;
        while (i <= j && compare(at(j), at(lo)) > 0) --j;
        if (i >= j) break;
        SwapBytes(at(i++), at(j--), size);
    }
    // j has stopped on the last element not above the pivot, or on lo itself, so swapping it to
    // the front keeps the left side valid.
    SwapBytes(at(lo), at(j), size);
    return j;
}

}  // namespace

void SortElements(void* base, size_t count, size_t elem_size, ElementCompare compare) {
    if (count < 2 || elem_size == 0) return;
    char* b = static_cast<char*>(base);
    struct Range {
        size_t lo, hi;
    };
    // The larger side waits on the stack, so its depth stays below 64.
    Range pending[64];
    int top = 0;
    pending[top++] = {0, count - 1};
    while (top > 0) {
        Range r = pending[--top];
        while (r.hi > r.lo) {
            // Ranges of up to six elements skip partitioning, where its overhead would outweigh
            // the gain.
            if (r.hi - r.lo + 1 <= 6) {
                SelectionSort(b, r.lo, r.hi, elem_size, compare);
                break;
            }
            const size_t p = Partition(b, r.lo, r.hi, elem_size, compare);
            // The indexes are unsigned: p - 1 would wrap for p = 0, so an empty left side gets a
            // placeholder and is told apart by left_empty.
            Range left{r.lo, p > r.lo ? p - 1 : r.lo};
            Range right{p + 1, r.hi};
            const bool left_empty = p == r.lo;
            const bool right_empty = p == r.hi;
            if (left_empty) {
                r = right;
            } else if (right_empty) {
                r = left;
            } else if (left.hi - left.lo < right.hi - right.lo) {
                // Going on with the smaller side at least halves the current range with each push,
                // which is what bounds the stack.
                pending[top++] = right;
                r = left;
            } else {
                pending[top++] = left;
                r = right;
            }
        }
    }
}

int64_t BinarySearch(const void* base, size_t count, size_t elem_size, const void* key,
                     ElementCompare compare) {
    const char* b = static_cast<const char*>(base);
    size_t lo = 0;
    size_t hi = count;
    while (lo < hi) {
        // Written this way because lo + hi could overflow. Everything before lo is below the key,
        // and everything from hi on is not.
        const size_t mid = lo + (hi - lo) / 2;
        if (compare(b + mid * elem_size, key) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < count && compare(b + lo * elem_size, key) == 0) return static_cast<int64_t>(lo);
    // The complement is negative even for position 0, which a plain minus sign could not mark.
    // Searching 1 3 5 for 4 gives ~2 = -3, and applying ~ again gives the insertion place 2.
    return ~static_cast<int64_t>(lo);
}

void TranslateBytes(void* destination, const void* source, int64_t n) {
    auto* out = static_cast<uint8_t*>(destination);
    const auto* in = static_cast<const uint8_t*>(source);
    for (int64_t i = 0; i < n; ++i) {
        uint8_t v = in[i];
        uint8_t r = 0;
        // Takes bits from the low end of v and pushes them into r from the right, so 0x13 becomes
        // 0xC8. Source and destination may be the same buffer, as each byte is read before it is
        // written.
        for (int bit = 0; bit < 8; ++bit, v >>= 1) r = static_cast<uint8_t>((r << 1) | (v & 1));
        out[i] = r;
    }
}

void* MemCopyEnd(void* destination, const void* source, size_t n) {
    // The length test allows null pointers with n = 0, which memcpy itself does not promise to
    // accept. The returned end lets calls be chained to append pieces.
    if (n) memcpy(destination, source, n);
    return static_cast<char*>(destination) + n;
}

int ReverseMemCmp(const void* end1, const void* end2, size_t n) {
    const auto* a = static_cast<const uint8_t*>(end1);
    const auto* b = static_cast<const uint8_t*>(end2);
    for (size_t i = 1; i <= n; ++i) {
        if (a[-static_cast<ptrdiff_t>(i)] != b[-static_cast<ptrdiff_t>(i)]) {
            return a[-static_cast<ptrdiff_t>(i)] - b[-static_cast<ptrdiff_t>(i)];
        }
    }
    return 0;
}

// A result of 0 does not prove equality: "ab" against "abc" gives 0 with position 2. A caller that
// needs equality must also check that both texts end at that position.
int CompareWithIndex(const char* a, const char* b, size_t* position) {
    size_t i = 0;
    int difference = 0;
    for (; a[i] && b[i]; ++i) {
        difference = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        if (difference != 0) break;
    }
    if (position) *position = i;
    return difference;
}

// The caller owns the result and frees it with delete[]. Bytes go through unsigned char because
// isprint is undefined for negative values.
char* CopyPrintable(const void* bytes, size_t n, char replacement) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    char* out = new char[n + 1];
    for (size_t i = 0; i < n; ++i) out[i] = isprint(in[i]) ? static_cast<char>(in[i]) : replacement;
    out[n] = '\0';
    return out;
}

void InitSizedRecord(void* record, uint32_t size) {
    if (size < sizeof(uint32_t)) return;
    // memcpy puts no alignment demand on the record. Records under four bytes are left untouched,
    // as the size word would not fit.
    memcpy(record, &size, sizeof(size));
    memset(static_cast<char*>(record) + sizeof(size), 0, size - sizeof(size));
}

// ---- Texts -------------------------------------------------------------------------

std::string UrlEncodeUnreserved(const void* bytes, size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = in[i];
        // isalnum depends on the locale and may accept bytes above 0x7F; the second test keeps
        // those percent-encoded.
        if (isalnum(c) && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string UrlEncodeUnreserved(const std::string& text) {
    // Passes the size along, so NUL bytes inside the string are encoded as %00 instead of ending
    // the text.
    return UrlEncodeUnreserved(text.data(), text.size());
}

std::string UrlEncodeUnreserved(const char* text) {
    return text ? UrlEncodeUnreserved(text, strlen(text)) : std::string();
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string UrlPercentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' that is not followed by two hex digits is kept as text.
        if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
            HexDigitValue(text[i + 2]) >= 0) {
            int value = HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]);
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string UrlPercentDecode(const char* text) {
    return text ? UrlPercentDecode(std::string(text)) : std::string();
}

// Digits are cut off, not rounded. 12345 shrinks to 123 with exponent 2, then to mantissa 12 with
// exponent 3: "12E3".
std::string FormatCompactCount(uint64_t count) {
    if (count == 0) return "0";
    if (count < 1024) return "1E3";
    unsigned exponent = 0;
    while (count > 999) {
        count /= 10;
        ++exponent;
    }
    auto mantissa = static_cast<unsigned>(count / 10);
    ++exponent;
    // A mantissa ending in 0 drops it: 1024 goes through 102 and 10E2 to "1E3".
    if (mantissa % 10 == 0) {
        mantissa /= 10;
        ++exponent;
    }
    return Strfmt_String("%uE%u", mantissa, exponent);
}

size_t HexToByteVector(const std::string& hex, ByteVector& out) {
    SOFT_ASSERT(hex.size() % 2 == 0);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        // Appends to what `out` already holds. Pairs are not validated: strtoul stops at the first
        // character that is not hex, so "zz" adds a 0 byte.
        out.push_back(static_cast<uint8_t>(strtoul(pair.c_str(), nullptr, 16)));
    }
    return hex.size() / 2;
}

bool StrToBool(const std::string& text) {
    if (strcasecmp(text.c_str(), "true") == 0) return true;
    // Any non-zero leading number counts as true, so "2" and "-1" do, while "yes" and an empty
    // text do not.
    return strtol(text.c_str(), nullptr, 10) != 0;
}

double StrToDouble(const std::string& text, bool* ok) {
    try {
        // stod throws when no number is found or the value is out of range, and both become 0 with
        // *ok false. Text after a number is ignored: "1.5x" gives 1.5 with *ok true.
        const double value = std::stod(text);
        if (ok) *ok = true;
        return value;
    } catch (const std::exception&) {
        if (ok) *ok = false;
        return 0;
    }
}

std::pair<std::string, uint16_t> SplitHostPort(const std::string& text) {
    const size_t colon = text.rfind(':');
    const size_t bracket = text.find(']');
    if (colon == std::string::npos && bracket == std::string::npos) return {text, 0};
    // A bracket after the last colon means that the colons belong to the address and no port
    // follows: "[::1]" gives "::1" and 0.
    if (bracket != std::string::npos && (colon == std::string::npos || bracket > colon)) {
        return {text.substr(1, bracket - 1), 0};
    }
    bool ok = false;
    const int32_t number = ParseInt32(text.c_str() + colon + 1, &ok);
    const uint16_t port = ok ? static_cast<uint16_t>(number) : 0;
    if (bracket == std::string::npos) return {text.substr(0, colon), port};
    SOFT_ASSERT(colon == bracket + 1);
    // Drops both brackets: in "[::1]:80" the bracket is at 4 and the colon at 5, giving "::1" and
    // 80.
    return {text.substr(1, bracket - 1), port};
}

// ---- Threads ------------------------------------------------------------------------

namespace {
void* RunFunction(void* record) {
    // The new thread owns the record from here on and frees it when the function returns or
    // throws.
    std::unique_ptr<std::function<void()>> function(static_cast<std::function<void()>*>(record));
    (*function)();
    return nullptr;
}
}  // namespace

bool ThreadHandleStartFunction(ThreadHandle& handle, std::function<void()> function,
                               pthread_t* out_thread) {
    // The record lives on the heap because the caller may return before the new thread gets to
    // run. Only a successful Start hands it over; otherwise it is deleted here.
    auto* record = new std::function<void()>(std::move(function));
    if (!handle.Start(&RunFunction, record, out_thread)) {
        delete record;
        return false;
    }
    return true;
}

int StartDetachedThread(void* (*function)(void*), void* argument, pthread_t* out_thread) {
    pthread_t thread;
    const int error = CreateThreadWithStack(&thread, function, argument);
    if (error != 0) return error;
    // Written after the thread was created, so the new thread must not count on finding its id
    // there. Once detached, the id may become invalid as soon as the thread ends.
    if (out_thread) *out_thread = thread;
    return pthread_detach(thread);
}

void InitCpuSocketAffinity() {
    // Placement only matters with two or more processor sockets, and the thread
    // layer reports none on this platform, so no thread is pinned.
}
