// Which history records the management side wants from one transfer, and at
// which level each counts: a maximum level, per-level category masks for
// levels 3 to 5, a mask of unwanted record types, and the levels error codes
// are kept at (an error may count as a warning, or not at all).
//
// The masks come from filter texts "<levels>;<types>", each part a list of
// numbers separated by ",", each number fifteen two-bit fields: 0 no opinion,
// 1 wanted, 2 or 3 unwanted. Item i of the levels part speaks of level i + 1
// and its field j of category bit 2^j; item k of the types part speaks of
// types 15k to 15k + 14. A text is given twice, the global one as the base
// and the transfer's own as the override, whose opinion wins where it has
// one.
//
// Threads: a plain value; its owner guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class BencodedList;
struct HistoryEvent;

class HistoryEventFilter {
public:
    void SetLevel(int32_t level) { level_ = level; }
    // Sets the category and type masks from the two texts. A text that is
    // not two parts, or a part that is not a list of numbers below 2^30,
    // keeps the masks that part speaks of as they were.
    void Parse(const std::string& base, const std::string& override_text);
    // The error levels from two lists of {"e": code name, "t": 0 drop, 1
    // error, 2 warning}; either may be null. Replaces the old ones.
    void ParseErrors(const BencodedList* base, const BencodedList* override_list);
    // 0 when the record is unwanted, else the level it counts at.
    int32_t Check(const HistoryEvent& event) const;

    int32_t GetLevel() const { return level_; }
    uint32_t GetLevelMask(int32_t level) const;
    const std::vector<uint32_t>& GetTypeMasks() const { return type_masks_; }
    const std::map<int32_t, int32_t>& GetErrorLevels() const { return error_levels_; }

private:
    int32_t level_ = 0;
    uint32_t level3_mask_ = 0;
    uint32_t level4_mask_ = 0;
    uint32_t level5_mask_ = 0;
    std::vector<uint32_t> type_masks_;
    std::map<int32_t, int32_t> error_levels_;
};
