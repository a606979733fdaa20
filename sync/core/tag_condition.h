// The condition of a tag callback: a regular expression in the ECMAScript
// grammar, case-sensitive, matched against a tag's whole value byte by byte.
//
// A small automaton instead of std::regex: libstdc++'s matcher recurses once
// per character of the value, so a long value overflows the stack, and its
// header costs every file that includes it seconds of compile time. The
// automaton is run breadth first over all its states at once (no
// backtracking), so a match costs at most the value's length times the
// program's size, whatever the pattern.
//
// The grammar taken is what a condition needs: literal bytes and escapes (\f
// \n \r \t \v \0 \xHH and any escaped punctuation or other letter), '.', which
// takes any byte but '\n' and '\r', classes with ranges and negation, the
// escapes \d \D \s \S \w \W and the named classes [:alpha:] ... [:xdigit:] of
// the "C" locale, groups (their captures are not kept), alternation, the
// quantifiers * + ? {n} {n,} {n,m}, greedy or lazy alike (a whole match does
// not depend on which), and the assertions ^ $ \b \B. ']' and '}' stand for
// themselves. Refused, besides malformed patterns: back-references,
// look-aheads, the \c and \u escapes, octal escapes such as \01, collating
// elements [. .] and [= =], a quantifier after another quantifier or after an
// assertion, groups nested deeper than kMaxDepth, and patterns whose program
// would exceed kMaxProgram instructions.
//
// Threads: a compiled condition never changes; Matches runs on any thread.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class TagCondition {
public:
    static constexpr size_t kMaxProgram = 20000;
    static constexpr int kMaxDepth = 100;

    // Nothing when the pattern is malformed or outside the grammar above.
    static std::optional<TagCondition> Compile(std::string_view pattern);

    // Whether the pattern matches the whole value.
    bool Matches(std::string_view value) const;

private:
    class Compiler;

    enum class Op : uint8_t {
        kByte,             // takes one byte of the set `a`
        kSplit,            // goes on at `a` and at `b`
        kJump,             // goes on at `a`
        kBegin,            // holds at the start of the value
        kEnd,              // holds at the end of the value
        kWordBoundary,     // \b
        kNotWordBoundary,  // \B
        kMatch,
    };
    struct Instruction {
        Op op;
        uint32_t a = 0;
        uint32_t b = 0;
    };
    using ByteSet = std::bitset<256>;

    TagCondition() = default;

    std::vector<Instruction> program_;
    std::vector<ByteSet> sets_;
};
