/*
 * Turns a pattern into a list of small instructions and runs that list against a value. The parser
 * goes through the pattern once, left to right, with one shared position; it builds a tree and
 * stores the byte sets in the condition as it meets them. The tree is then laid out as
 * instructions that refer to those sets and to each other by index. Matching only reads the
 * finished lists and carries the live instructions from one byte to the next.
 */
#include "sync/core/tag_condition.h"

#include <limits>
#include <string_view>
#include <utility>

namespace {

constexpr uint32_t kUnbounded = std::numeric_limits<uint32_t>::max();
// Counts above this are refused by the program's size anyway; saturating
// keeps the parsing of "{99999999999}" free of overflow.
constexpr uint32_t kCountCeiling = 1000000;

bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
// \w and \b both use this test, so they agree on what a word is. Bytes from 0x80 up are not word
// bytes, so a UTF-8 letter outside ASCII ends a word.
bool IsWordByte(unsigned char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsQuantifierStart(char c) {
    return c == '*' || c == '+' || c == '?' || c == '{';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The "C" locale's classes, fixed here so that a locale set by the process
// cannot change what a condition means.
bool InNamedClass(std::string_view name, unsigned char c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = IsDigit(c);
    const bool printable = c >= 0x20 && c < 0x7F;
    if (name == "alnum") return upper || lower || digit;
    if (name == "alpha") return upper || lower;
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7F;
    if (name == "digit") return digit;
    if (name == "graph") return printable && c != ' ';
    if (name == "lower") return lower;
    if (name == "print") return printable;
    if (name == "punct") return printable && c != ' ' && !upper && !lower && !digit;
    if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
    if (name == "upper") return upper;
    if (name == "xdigit") return digit || HexValue(static_cast<char>(c)) >= 0;
    // An unknown name would give an empty set without an error. The parser checks IsClassName
    // first, so a name added there needs its test here too.
    return false;
}

bool IsClassName(std::string_view name) {
    static constexpr std::string_view kNames[] = {"alnum", "alpha", "blank", "cntrl",
                                                  "digit", "graph", "lower", "print",
                                                  "punct", "space", "upper", "xdigit"};
    for (std::string_view known : kNames) {
        if (name == known) return true;
    }
    return false;
}

}  // namespace

// Parses the pattern into a tree, then lays the tree out as a program.
class TagCondition::Compiler {
public:
    // Keeps only a view of the pattern and a raw pointer to the condition, so both must outlive
    // the compiler. The finished condition holds nothing that points into the pattern.
    Compiler(std::string_view pattern, TagCondition* out) : text_(pattern), out_(out) {}

    bool Run() {
        Node root;
        // A top-level ')' stops the parser before the end of the text, so comparing the position
        // with the size is what refuses "a)b".
        if (!ParseDisjunction(&root, 0) || pos_ != text_.size()) return false;
        if (!Emit(root)) return false;
        // Splits, jumps and assertions at the end of the pattern go on to this instruction, so
        // their targets stay inside the program. An empty pattern is this instruction alone and
        // matches only the empty value.
        out_->program_.push_back({Op::kMatch});
        return true;
    }

private:
    struct Node {
        enum Kind { kEmpty, kSet, kAssert, kConcat, kAlternate, kRepeat } kind = kEmpty;
        uint32_t set = 0;           // kSet
        Op assertion = Op::kBegin;  // kAssert
        uint32_t min = 0;           // kRepeat
        uint32_t max = 0;
        std::vector<Node> children;
    };
    // What one position of a class stands for: a byte, or a set of them.
    struct ClassAtom {
        bool is_set = false;
        unsigned char byte = 0;
        ByteSet set;
    };

    bool AtEnd() const { return pos_ >= text_.size(); }
    // Gives '\0' past the end, but a pattern may hold a real '\0' byte as well, so AtEnd or
    // HasAhead must tell the two apart where it matters.
    char Peek(size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool HasAhead(size_t ahead) const { return pos_ + ahead < text_.size(); }

    uint32_t AddSet(const ByteSet& set) {
        out_->sets_.push_back(set);
        return static_cast<uint32_t>(out_->sets_.size() - 1);
    }
    static Node SetNode(uint32_t set) {
        Node node;
        node.kind = Node::kSet;
        node.set = set;
        return node;
    }
    Node ByteNode(unsigned char byte) {
        ByteSet set;
        set.set(byte);
        return SetNode(AddSet(set));
    }

    // ---- parsing ----------------------------------------------------------

    bool ParseDisjunction(Node* out, int depth) {
        Node first;
        if (!ParseAlternative(&first, depth)) return false;
        if (Peek() != '|' || AtEnd()) {
            *out = std::move(first);
            return true;
        }
        out->kind = Node::kAlternate;
        out->children.push_back(std::move(first));
        while (!AtEnd() && Peek() == '|') {
            ++pos_;
            Node next;
            if (!ParseAlternative(&next, depth)) return false;
            out->children.push_back(std::move(next));
        }
        return true;
    }

    // Stops before a '|' or ')' without consuming it; the caller decides whether it belongs there.
    // An empty alternative is legal: "a|" matches "a" or the empty value.
    bool ParseAlternative(Node* out, int depth) {
        out->kind = Node::kConcat;
        while (!AtEnd() && Peek() != '|' && Peek() != ')') {
            Node term;
            if (!ParseTerm(&term, depth)) return false;
            out->children.push_back(std::move(term));
        }
        return true;
    }

    bool ParseTerm(Node* out, int depth) {
        const char c = Peek();
        // No pattern text produces kMatch, so here it means that no assertion was found. \b and \B
        // must be taken before ParseAtom, which would read them as the plain letters.
        Op assertion = Op::kMatch;
        if (c == '^') assertion = Op::kBegin;
        if (c == '$') assertion = Op::kEnd;
        if (c == '\\' && Peek(1) == 'b' && HasAhead(1)) assertion = Op::kWordBoundary;
        if (c == '\\' && Peek(1) == 'B' && HasAhead(1)) assertion = Op::kNotWordBoundary;
        if (assertion != Op::kMatch) {
            pos_ += c == '\\' ? 2 : 1;
            out->kind = Node::kAssert;
            out->assertion = assertion;
            // An assertion takes no quantifier.
            return AtEnd() || !IsQuantifierStart(Peek());
        }
        // A quantifier binds to this one atom, and a literal atom is one byte: after a two-byte
        // UTF-8 character, '*' repeats only the second byte.
        Node atom;
        if (!ParseAtom(&atom, depth)) return false;
        if (AtEnd() || !IsQuantifierStart(Peek())) {
            *out = std::move(atom);
            return true;
        }
        uint32_t min = 0, max = 0;
        if (!ParseQuantifier(&min, &max)) return false;
        if (!AtEnd() && Peek() == '?') ++pos_;  // lazy: same whole matches
        if (!AtEnd() && IsQuantifierStart(Peek())) return false;
        out->kind = Node::kRepeat;
        out->min = min;
        out->max = max;
        out->children.push_back(std::move(atom));
        return true;
    }

    // Starts on the quantifier's first character. "{2}" gives 2 and 2, "{2,}" gives 2 and no
    // limit, "{2,4}" gives 2 and 4. "{,4}" fails because the first count needs a digit, and
    // "{4,2}" fails the last comparison.
    bool ParseQuantifier(uint32_t* min, uint32_t* max) {
        const char c = text_[pos_++];
        if (c == '*') {
            *min = 0;
            *max = kUnbounded;
            return true;
        }
        if (c == '+') {
            *min = 1;
            *max = kUnbounded;
            return true;
        }
        if (c == '?') {
            *min = 0;
            *max = 1;
            return true;
        }
        // '{' n [',' [m]] '}'
        if (!ParseCount(min)) return false;
        *max = *min;
        if (!AtEnd() && Peek() == ',') {
            ++pos_;
            *max = kUnbounded;
            if (!AtEnd() && IsDigit(Peek()) && !ParseCount(max)) return false;
        }
        if (AtEnd() || Peek() != '}') return false;
        ++pos_;
        return *min <= *max;
    }

    bool ParseCount(uint32_t* out) {
        if (AtEnd() || !IsDigit(Peek())) return false;
        uint32_t value = 0;
        while (!AtEnd() && IsDigit(Peek())) {
            value = value * 10 + static_cast<uint32_t>(text_[pos_++] - '0');
            // Capping after each digit keeps the value at 1000000 or less before the next
            // multiplication, so the largest intermediate is 10000009, well within 32 bits.
            if (value > kCountCeiling) value = kCountCeiling;
        }
        *out = value;
        return true;
    }

    bool ParseAtom(Node* out, int depth) {
        const char c = text_[pos_];
        switch (c) {
            case '(':
                return ParseGroup(out, depth);
            case '[':
                return ParseClass(out);
            case '.': {
                ++pos_;
                ByteSet set;
                set.set();
                set.reset('\n');
                set.reset('\r');
                *out = SetNode(AddSet(set));
                return true;
            }
            case '\\':
                ++pos_;
                return ParseAtomEscape(out);
            case '*':
            case '+':
            case '?':
            case '{':
                return false;  // nothing to repeat
            default:
                ++pos_;
                *out = ByteNode(static_cast<unsigned char>(c));
                return true;
        }
    }

    bool ParseGroup(Node* out, int depth) {
        ++pos_;  // '('
        // The depth counts open groups, so 100 nested groups pass and the 101st is refused. This
        // bounds the recursion of the parser and of Emit, which follows the same nesting.
        if (depth + 1 > kMaxDepth) return false;
        if (!AtEnd() && Peek() == '?') {
            // Only "(?:"; look-aheads are not taken.
            if (Peek(1) != ':' || !HasAhead(1)) return false;
            pos_ += 2;
        }
        if (!ParseDisjunction(out, depth + 1)) return false;
        if (AtEnd() || Peek() != ')') return false;
        ++pos_;
        return true;
    }

    // Escapes meaning one byte, in and out of classes; false when `c` is not
    // one or is malformed (`*known` tells which).
    bool ParseByteEscape(char c, unsigned char* byte, bool* known) {
        *known = true;
        switch (c) {
            case 'f':
                *byte = '\f';
                return true;
            case 'n':
                *byte = '\n';
                return true;
            case 'r':
                *byte = '\r';
                return true;
            case 't':
                *byte = '\t';
                return true;
            case 'v':
                *byte = '\v';
                return true;
            case '0':
                // "\0" followed by a digit would be an octal escape.
                if (!AtEnd() && IsDigit(Peek())) return false;
                *byte = '\0';
                return true;
            case 'x': {
                // Past the end Peek gives '\0', which is no hex digit, so "\x4" fails. "\x41"
                // gives 4 * 16 + 1 = 65, the byte 'A'.
                const int high = HexValue(Peek());
                const int low = HexValue(Peek(1));
                if (!HasAhead(1) || high < 0 || low < 0) return false;
                pos_ += 2;
                *byte = static_cast<unsigned char>(high * 16 + low);
                return true;
            }
            case 'c':
            case 'u':
                return false;
            default:
                if (c >= '1' && c <= '9') return false;  // back-reference
                *known = false;
                // Not a refusal by itself: with `known` false both callers take the character
                // literally, so "\." is a plain dot.
                return false;
        }
    }

    // A capital letter sets `negate` and falls through to the small letter's test, so the two sets
    // are exact complements over the 256 bytes. Any other character returns false before the set
    // is touched.
    static bool ClassEscapeSet(char c, ByteSet* set) {
        bool negate = false;
        bool (*test)(unsigned char) = nullptr;
        switch (c) {
            case 'D':
                negate = true;
                [[fallthrough]];
            case 'd':
                test = [](unsigned char b) { return IsDigit(b); };
                break;
            case 'W':
                negate = true;
                [[fallthrough]];
            case 'w':
                test = IsWordByte;
                break;
            case 'S':
                negate = true;
                [[fallthrough]];
            case 's':
                test = [](unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); };
                break;
            default:
                return false;
        }
        set->reset();
        for (int b = 0; b < 256; ++b) {
            if (test(static_cast<unsigned char>(b)) != negate) set->set(b);
        }
        return true;
    }

    bool ParseAtomEscape(Node* out) {
        if (AtEnd()) return false;
        const char c = text_[pos_++];
        ByteSet set;
        if (ClassEscapeSet(c, &set)) {
            *out = SetNode(AddSet(set));
            return true;
        }
        unsigned char byte = 0;
        bool known = false;
        if (ParseByteEscape(c, &byte, &known)) {
            *out = ByteNode(byte);
            return true;
        }
        if (known) return false;
        *out = ByteNode(static_cast<unsigned char>(c));  // identity escape
        return true;
    }

    bool ParseClassAtom(ClassAtom* atom) {
        const char c = text_[pos_++];
        if (c == '[' && !AtEnd() && (Peek() == '=' || Peek() == '.')) return false;
        if (c == '[' && !AtEnd() && Peek() == ':') {
            // In "[[:digit:]]" the position is 2, on the ':', and the search finds ":]" at 8. The
            // name is the 5 bytes from 3, and parsing goes on at 10, the bracket that ends the
            // class.
            const size_t close = text_.find(":]", pos_ + 1);
            if (close == std::string_view::npos) return false;
            const std::string_view name = text_.substr(pos_ + 1, close - pos_ - 1);
            if (!IsClassName(name)) return false;
            pos_ = close + 2;
            atom->is_set = true;
            for (int b = 0; b < 256; ++b) {
                if (InNamedClass(name, static_cast<unsigned char>(b))) atom->set.set(b);
            }
            return true;
        }
        if (c != '\\') {
            atom->byte = static_cast<unsigned char>(c);
            return true;
        }
        if (AtEnd()) return false;
        const char e = text_[pos_++];
        if (ClassEscapeSet(e, &atom->set)) {
            atom->is_set = true;
            return true;
        }
        // Inside a class \b is the backspace byte, not an assertion, so it is handled here and not
        // in the escapes shared with ParseAtomEscape.
        if (e == 'b') {
            atom->byte = '\b';
            return true;
        }
        if (e == 'B') return false;
        bool known = false;
        if (ParseByteEscape(e, &atom->byte, &known)) return true;
        if (known) return false;
        atom->byte = static_cast<unsigned char>(e);
        return true;
    }

    bool ParseClass(Node* out) {
        ++pos_;  // '['
        bool negate = false;
        if (!AtEnd() && Peek() == '^') {
            negate = true;
            ++pos_;
        }
        ByteSet set;
        while (true) {
            if (AtEnd()) return false;
            // A ']' closes the class even as its first character, so "[]" is an empty set that
            // matches no byte and "[^]" takes any byte.
            if (Peek() == ']') {
                ++pos_;
                break;
            }
            ClassAtom first;
            if (!ParseClassAtom(&first)) return false;
            // A '-' just before the closing ']' stands for itself.
            if (AtEnd() || Peek() != '-' || !HasAhead(1) || Peek(1) == ']') {
                if (first.is_set) {
                    set |= first.set;
                } else {
                    set.set(first.byte);
                }
                continue;
            }
            ++pos_;  // '-'
            ClassAtom last;
            if (!ParseClassAtom(&last)) return false;
            // Both ends must be single bytes in rising order: "[\d-z]" and "[z-a]" are refused,
            // while "[a-c]" sets 97, 98 and 99.
            if (first.is_set || last.is_set || first.byte > last.byte) return false;
            // The counter is an int because an unsigned char would wrap to 0 after 255 and never
            // pass a range that ends there.
            for (int b = first.byte; b <= last.byte; ++b) set.set(b);
        }
        // Flipping waits until the whole class is gathered and covers all 256 bytes, so "[^a]"
        // takes '\n' and '\r', which '.' does not.
        if (negate) set.flip();
        *out = SetNode(AddSet(set));
        return true;
    }

    // ---- laying out -------------------------------------------------------

    std::vector<Instruction>& Program() { return out_->program_; }
    uint32_t Here() { return static_cast<uint32_t>(Program().size()); }
    // Returns the new instruction's index. Targets are filled in later through that index, not
    // through a reference, because further appends may move the vector's storage.
    uint32_t Append(Instruction instruction) {
        Program().push_back(instruction);
        return Here() - 1;
    }

    // The check on entry cuts a long expansion short: for "a{1000000}" the call after 20001 copies
    // fails instead of laying out the rest. An append can still go past the limit, so Compile
    // checks the size once more.
    bool Emit(const Node& node) {
        if (Program().size() > kMaxProgram) return false;
        switch (node.kind) {
            case Node::kEmpty:
                return true;
            case Node::kSet:
                Append({Op::kByte, node.set});
                return true;
            case Node::kAssert:
                Append({node.assertion});
                return true;
            case Node::kConcat:
                for (const Node& child : node.children) {
                    if (!Emit(child)) return false;
                }
                return true;
            case Node::kAlternate:
                return EmitAlternate(node.children);
            case Node::kRepeat:
                return EmitRepeat(node.children.front(), node.min, node.max);
        }
        return false;
    }

    // Each choice but the last gets a split before it and a jump after it. "a|b|c" becomes 0 split
    // to 1 and 3, 1 a, 2 jump, 3 split to 4 and 6, 4 b, 5 jump, 6 c. Both jumps are set to 7 once
    // the end is known.
    bool EmitAlternate(const std::vector<Node>& choices) {
        std::vector<uint32_t> to_end;
        for (size_t i = 0; i + 1 < choices.size(); ++i) {
            const uint32_t split = Append({Op::kSplit});
            Program()[split].a = Here();
            if (!Emit(choices[i])) return false;
            to_end.push_back(Append({Op::kJump}));
            Program()[split].b = Here();
        }
        if (!Emit(choices.back())) return false;
        for (uint32_t jump : to_end) Program()[jump].a = Here();
        return true;
    }

    bool EmitRepeat(const Node& body, uint32_t min, uint32_t max) {
        for (uint32_t i = 0; i < min; ++i) {
            if (!Emit(body)) return false;
        }
        // The split stands before the body, so the loop can be left without another round, and the
        // jump returns to the split. "a+" becomes 0 a, 1 split to 2 and 4, 2 a, 3 jump to 1.
        if (max == kUnbounded) {
            const uint32_t split = Append({Op::kSplit});
            Program()[split].a = Here();
            if (!Emit(body)) return false;
            Append({Op::kJump, split});
            Program()[split].b = Here();
            return Program().size() <= kMaxProgram;
        }
        // Each optional copy is only reached through the one before it.
        std::vector<uint32_t> skips;
        // "a{2,4}" becomes 0 a, 1 a, 2 split to 3 and 6, 3 a, 4 split to 5 and 6, 5 a; both splits
        // leave to the common end, 6. With max equal to min nothing is added, so "a{0}" lays out
        // no instruction.
        for (uint32_t i = min; i < max; ++i) {
            skips.push_back(Append({Op::kSplit}));
            Program()[skips.back()].a = Here();
            if (!Emit(body)) return false;
        }
        for (uint32_t split : skips) Program()[split].b = Here();
        return Program().size() <= kMaxProgram;
    }

    std::string_view text_;
    size_t pos_ = 0;
    TagCondition* out_;
};

std::optional<TagCondition> TagCondition::Compile(std::string_view pattern) {
    TagCondition condition;
    if (!Compiler(pattern, &condition).Run()) return std::nullopt;
    // Counts the closing kMatch too, which Run adds without a check: 19999 literal bytes pass,
    // 20000 do not.
    if (condition.program_.size() > kMaxProgram) return std::nullopt;
    return condition;
}

bool TagCondition::Matches(std::string_view value) const {
    const size_t size = program_.size();
    // The states that wait for the next byte (or the match), and for each
    // instruction the last position whose closure reached it.
    std::vector<uint32_t> current, next, pending;
    std::vector<size_t> reached(size, std::numeric_limits<size_t>::max());

    auto word_at = [&](size_t at) {
        return at < value.size() && IsWordByte(static_cast<unsigned char>(value[at]));
    };
    // Outside the value counts as non-word, so "ab" has boundaries at 0 and 2. An empty value has
    // none: there \B holds and \b does not.
    auto boundary = [&](size_t at) { return (at > 0 && word_at(at - 1)) != word_at(at); };

    // Follows the instructions that take no byte, from `start` at position `at`.
    auto close = [&](uint32_t start, size_t at, std::vector<uint32_t>* into) {
        pending.push_back(start);
        while (!pending.empty()) {
            const uint32_t pc = pending.back();
            pending.pop_back();
            // Taking each instruction once per position keeps the lists free of duplicates and
            // ends loops whose body can take no byte, as in "(a*)*". The starting value of
            // `reached` equals no position, so nothing counts as visited at first.
            if (reached[pc] == at) continue;
            reached[pc] = at;
            const Instruction& step = program_[pc];
            switch (step.op) {
                case Op::kByte:
                case Op::kMatch:
                    into->push_back(pc);
                    break;
                case Op::kJump:
                    pending.push_back(step.a);
                    break;
                case Op::kSplit:
                    pending.push_back(step.b);
                    pending.push_back(step.a);
                    break;
                case Op::kBegin:
                    if (at == 0) pending.push_back(pc + 1);
                    break;
                case Op::kEnd:
                    if (at == value.size()) pending.push_back(pc + 1);
                    break;
                case Op::kWordBoundary:
                    if (boundary(at)) pending.push_back(pc + 1);
                    break;
                case Op::kNotWordBoundary:
                    if (!boundary(at)) pending.push_back(pc + 1);
                    break;
            }
        }
    };

    close(0, 0, &current);
    for (size_t at = 0; at < value.size() && !current.empty(); ++at) {
        const auto byte = static_cast<unsigned char>(value[at]);
        for (uint32_t pc : current) {
            const Instruction& step = program_[pc];
            // A kMatch reached before the end is dropped here, since it takes no byte; this is
            // what makes a match cover the whole value. For "a" on "ab" no state is left after the
            // 'b'.
            if (step.op == Op::kByte && sets_[step.a].test(byte)) close(pc + 1, at + 1, &next);
        }
        current.swap(next);
        next.clear();
    }
    if (current.empty()) return false;
    // These states have taken the whole value, so one kMatch among them is enough. "a*" on the
    // empty value gets here without a round of the loop and matches.
    for (uint32_t pc : current) {
        if (program_[pc].op == Op::kMatch) return true;
    }
    return false;
}
