/*
 * Turns filter texts and error lists into masks and a level table, then judges one history record
 * at a time against them. Parse splits each text at ";", reads the numbers and merges base with
 * override, so that a set bit means unwanted; ParseErrors builds the table of error codes. Check
 * only reads this state, in a fixed order: the maximum of 0, the code, the maximum level, the
 * record type. Nothing here locks.
 */
#include "sync/management/history_event_filter.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>

#include "sync/logging/pnlog.h"
#include "sync/management/history_reporter.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"

namespace {

// Fifteen two-bit fields fill bits 0 to 29, so a valid item is below 2^30.
constexpr unsigned long long kItemLimit = 1ull << 30;

// Empty parts are kept: "1,,3" gives "1", "" and "3". An empty text gives one empty part, not
// none.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        if (at == std::string::npos) {
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

// A list of numbers, each read whole as strtoull reads with base 0; an
// empty part is an empty list and an empty item 0.
bool ReadNumbers(const std::string& part, std::vector<uint32_t>* out) {
    out->clear();
    if (part.empty()) return true;
    for (const std::string& item : Split(part, ',')) {
        unsigned long long value = 0;
        if (!item.empty()) {
            // strtoull stops at a NUL, so without this test a digit followed by a NUL and other
            // bytes would pass as a whole number.
            if (item.find('\0') != std::string::npos) {
                SOFT_ASSERT(!"filter item is not a number");
                return false;
            }
            char* end = nullptr;
            // A successful strtoull leaves errno alone; an old ERANGE would otherwise reject a
            // good number.
            errno = 0;
            value = strtoull(item.c_str(), &end, 0);
            if (end == item.c_str() || *end != '\0' || errno == ERANGE) {
                SOFT_ASSERT(!"filter item is not a number");
                return false;
            }
        }
        if (value >= kItemLimit) {
            SOFT_ASSERT(!"filter item out of range");
            return false;
        }
        out->push_back(static_cast<uint32_t>(value));
    }
    return true;
}

// Bit j of word i: the override's field j of item i is unwanted, or it has
// no opinion and the base's is unwanted.
std::vector<uint32_t> Combine(const std::vector<uint32_t>& base,
                              const std::vector<uint32_t>& override_items) {
    // The shorter list counts as zeros, that is, as no opinion.
    std::vector<uint32_t> words(std::max(base.size(), override_items.size()), 0);
    for (size_t i = 0; i < words.size(); ++i) {
        uint32_t a = i < base.size() ? base[i] : 0;
        uint32_t o = i < override_items.size() ? override_items[i] : 0;
        uint32_t word = 0;
        for (int j = 0; a != 0 || o != 0; ++j) {
            if (j >= 32) {
                SOFT_ASSERT(!"filter word has too many fields");
                break;
            }
            const uint32_t of = o & 3, af = a & 3;
            // With base field 2 and override 0 the bit is set; with override 1 it stays clear,
            // since any opinion of the override hides the base's.
            if (of >= 2 || (of == 0 && af >= 2)) word |= 1u << j;
            a >>= 2;
            o >>= 2;
        }
        words[i] = word;
    }
    return words;
}

}  // namespace

uint32_t HistoryEventFilter::GetLevelMask(int32_t level) const {
    switch (level) {
        case 3:
            return level3_mask_;
        case 4:
            return level4_mask_;
        case 5:
            return level5_mask_;
        default:
            return 0;
    }
}

void HistoryEventFilter::Parse(const std::string& base, const std::string& override_text) {
    // Split would give a single part for an empty text and fail the two-part check, so empty
    // stands for two empty parts.
    const std::vector<std::string> a =
        base.empty() ? std::vector<std::string>{"", ""} : Split(base, ';');
    const std::vector<std::string> o =
        override_text.empty() ? std::vector<std::string>{"", ""} : Split(override_text, ';');
    if (a.size() != 2 || o.size() != 2) {
        SOFT_ASSERT(!"a history filter is two parts");
        return;
    }
    std::vector<uint32_t> base_items, override_items;
    // A bad levels part ends the parse here, before the types are read, and no mask changes.
    if (!ReadNumbers(a[0], &base_items) || !ReadNumbers(o[0], &override_items)) return;
    const std::vector<uint32_t> levels = Combine(base_items, override_items);
    // Item i speaks of level i + 1, so level 3 is at index 2; a list too short for it masks
    // nothing.
    level3_mask_ = levels.size() > 2 ? levels[2] : 0;
    level4_mask_ = levels.size() > 3 ? levels[3] : 0;
    level5_mask_ = levels.size() > 4 ? levels[4] : 0;
    if (ReadNumbers(a[1], &base_items) && ReadNumbers(o[1], &override_items))
        type_masks_ = Combine(base_items, override_items);
}

void HistoryEventFilter::ParseErrors(const BencodedList* base, const BencodedList* override_list) {
    std::map<int32_t, int32_t> levels;
    // The override comes second, so its level replaces the base's for the same code.
    for (const BencodedList* list : {base, override_list}) {
        if (list == nullptr) continue;
        for (size_t i = 0; i < list->GetCount(); ++i) {
            const BencodedDict* item = list->GetAt(i)->AsDict();
            if (item == nullptr) continue;
            const int32_t code = static_cast<int32_t>(SyncErrorFromName(item->GetText("e")));
            const int64_t level = item->GetInt64("t", 0);
            if (code >= 1 && level >= 0 && level <= 2) levels[code] = static_cast<int32_t>(level);
        }
    }
    error_levels_.swap(levels);
}

int32_t HistoryEventFilter::Check(const HistoryEvent& event) const {
    if (level_ == 0) return 0;
    int32_t level = event.level;
    // Code 0 passes by both the error table and the category masks.
    if (event.code != 0) {
        if (event.level == 1) {
            auto found = error_levels_.find(event.code);
            // The table may give 0; such a record passes the level test below and is dropped by
            // the final return.
            if (found != error_levels_.end()) level = found->second;
        } else if (event.level >= 3 && event.level <= 5) {
            if ((static_cast<uint32_t>(event.code) & GetLevelMask(event.level)) != 0) return 0;
        }
    }
    if (level > level_) return 0;
    if (event.type >= 0) {
        // Type 44 is bit 14 of word 2 (44 / 15 and 44 % 15). Types past the last word are wanted.
        const size_t word = static_cast<size_t>(event.type) / 15;
        if (word < type_masks_.size() && (type_masks_[word] >> (event.type % 15) & 1u) != 0)
            return 0;
    }
    return level;
}
