/*
 * Manages the lifetime of tagged values, heap texts and arrays of such values. The code in vt
 * decides how a value is treated: VariantClear releases by it and VariantCopy duplicates by it,
 * both asking ValueWidth about types that are plain bytes. Arrays rest on the same pair, since
 * their elements are copied through VariantCopy and released through VariantClear, which in turn
 * destroys an array held by a value. A VARIANT owns its text, reference or array, so plain
 * assignment would leave two owners that both release it.
 */
#include "sync/util/ole_variant.h"

#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/string/string_util.h"

namespace {

// Bytes of the value a type holds; 0 for no value, -1 for a type without a
// plain value.
int ValueWidth(VARTYPE type) {
    switch (type) {
        // Width 0 is a valid answer: VariantCopy then copies the type code and no value bytes.
        case VT_EMPTY:
        case VT_NULL:
            return 0;
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_R4:
        case VT_UI4:
        case VT_INT:
            return 4;
        case VT_R8:
        case VT_I8:
        case VT_UI8:
            return 8;
        // Texts, interface pointers and arrays end here because copying their bytes would share
        // ownership; VariantCopy and VariantClear handle the ones they support by name.
        default:
            return -1;
    }
}

// Each type accepted here needs a positive ValueWidth, because VariantRetype casts that width to
// size_t without checking it; -1 would become an enormous copy.
bool IsRetypable(VARTYPE type) {
    switch (type) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_UI1:
        case VT_UI4:
        case VT_I8:
        case VT_INT:
            return true;
        default:
            return false;
    }
}

// Releases nothing, so whatever the value owned must already be released or handed on. Writing
// ullVal zeroes the whole 8-byte value.
void ResetType(VARIANT* v) {
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->ullVal = 0;
}

SAFEARRAYBOUND* Bounds(SAFEARRAY* array) {
    return &array->rgsabound[0];
}

// The product of the element counts; false when it cannot be addressed.
bool ElementCount(SAFEARRAY* array, size_t* count) {
    // Dividing the limit instead of multiplying keeps the test itself from overflowing; 16 is the
    // size of a VARIANT, so the byte size fits size_t as well. The n != 0 test avoids a division
    // by zero, and one empty dimension makes the total 0.
    uint64_t total = 1;
    for (uint32_t d = 0; d < array->cDims; ++d) {
        const uint64_t n = Bounds(array)[d].cElements;
        if (n != 0 && total > SIZE_MAX / 16 / n) return false;
        total *= n;
    }
    *count = static_cast<size_t>(total);
    return true;
}

// Row-major position, the last index running fastest. With element counts 2 and 3, lower bounds 0
// and indexes {1, 2}, flat goes 0, 1, then 1 * 3 + 2 = 5, the last of the six elements.
HRESULT FlatPosition(SAFEARRAY* array, const int32_t* indexes, uint64_t* position) {
    uint64_t flat = 0;
    for (uint32_t d = 0; d < array->cDims; ++d) {
        const SAFEARRAYBOUND& bound = Bounds(array)[d];
        // Taken in 64 bits, since an index minus a negative lower bound can exceed int32_t. A
        // dimension without elements refuses every index.
        const int64_t offset = int64_t{indexes[d]} - bound.lLbound;
        if (offset < 0 || offset >= int64_t{bound.cElements}) return DISP_E_BADINDEX;
        flat = flat * bound.cElements + static_cast<uint64_t>(offset);
    }
    *position = flat;
    return S_OK;
}

// Seen from the array: kOut copies an element to the caller, kIn stores the caller's value.
enum class Direction { kOut, kIn };

HRESULT CopyElement(SAFEARRAY* array, const int32_t* indexes, void* element, Direction direction) {
    if (array == nullptr || indexes == nullptr || element == nullptr) return E_INVALIDARG;
    uint64_t position = 0;
    HRESULT result = FlatPosition(array, indexes, &position);
    if (result != S_OK) return result;
    // The lock count covers just the copy; every path from here must reach the decrement below.
    ++array->cLocks;
    void* slot = static_cast<char*>(array->pvData) + position * array->cbElements;
    if (array->fFeatures == FADF_VARIANT) {
        // VariantCopy clears its target first. For kOut the caller's element must therefore be an
        // initialised VARIANT, as stray bytes in vt could make it free a wild pointer; for kIn the
        // slot's old value is released.
        result = direction == Direction::kOut
                     ? VariantCopy(static_cast<VARIANT*>(element), static_cast<VARIANT*>(slot))
                     : VariantCopy(static_cast<VARIANT*>(slot), static_cast<VARIANT*>(element));
    } else if (array->fFeatures == 0) {
        if (direction == Direction::kOut)
            memcpy(element, slot, array->cbElements);
        else
            memcpy(slot, element, array->cbElements);
    } else {
        LogAssertFailed(__FILE__, __LINE__);
    }
    --array->cLocks;
    return result;
}

}  // namespace

// Sets the type alone, which is enough for a later VariantClear to release nothing; the value
// bytes keep what they held.
void VariantInit(VARIANT* v) {
    if (v != nullptr) v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return S_OK;
    HRESULT result = S_OK;
    switch (v->vt) {
        case VT_BSTR:
            free(v->bstrVal);
            break;
        case VT_DISPATCH:
            if (v->pdispVal != nullptr) v->pdispVal->Release();
            break;
        case VT_UNKNOWN:
            if (v->punkVal != nullptr) v->punkVal->Release();
            break;
        case VT_SAFEARRAY:
        case VT_ARRAY | VT_VARIANT:
            SafeArrayDestroy(v->parray);
            break;
        // Has its own case because ValueWidth gives -1 for it; clearing succeeds, although
        // VariantCopy refuses the type.
        case VT_VOID:
            break;
        default:
            if (ValueWidth(v->vt) >= 0) break;
            LogAssertFailed(__FILE__, __LINE__);
            result = E_VARIANT_UNSUPPORTED_TYPE;
            break;
    }
    // Done for unknown types too, so a second clear finds VT_EMPTY and cannot release anything
    // twice.
    ResetType(v);
    return result;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    // Clearing the destination would otherwise destroy the source before it is read.
    if (destination == source) return S_OK;
    const HRESULT cleared = VariantClear(destination);
    const int width = ValueWidth(source->vt);
    if (width < 0 && source->vt != VT_BSTR && source->vt != VT_DISPATCH &&
        source->vt != VT_UNKNOWN) {
        LogAssertFailed(__FILE__, __LINE__);
        return E_VARIANT_UNSUPPORTED_TYPE;
    }
    destination->vt = source->vt;
    destination->wReserved1 = source->wReserved1;
    destination->wReserved2 = source->wReserved2;
    destination->wReserved3 = source->wReserved3;
    if (source->vt == VT_BSTR) {
        destination->bstrVal = SysAllocString(source->bstrVal);
    } else if (source->vt == VT_DISPATCH) {
        destination->pdispVal = source->pdispVal;
        if (destination->pdispVal != nullptr) destination->pdispVal->AddRef();
    } else if (source->vt == VT_UNKNOWN) {
        destination->punkVal = source->punkVal;
        if (destination->punkVal != nullptr) destination->punkVal->AddRef();
    } else {
        memcpy(&destination->ullVal, &source->ullVal, static_cast<size_t>(width));
    }
    // The outcome of clearing the old value: an error here still means that the new value was
    // copied.
    return cleared;
}

void VariantFromText(const char* text, VARIANT* v) {
    if (v == nullptr) return;
    if (text == nullptr) text = "";
    // The old content is overwritten, not released, so v may be uninitialised but must not own
    // anything.
    ResetType(v);
    if (strcmp(text, "true") == 0 || strcmp(text, "false") == 0) {
        v->vt = VT_BOOL;
        v->boolVal = text[0] == 't' ? VARIANT_TRUE : VARIANT_FALSE;
        return;
    }
    // atoi: the leading decimal number, its low 32 bits.
    const auto number = static_cast<int32_t>(strtol(text, nullptr, 10));
    // The '0' test tells a real zero from text without a number: "12abc" gives 12 and "0x10" gives
    // 0, while "abc" stays a text. "-5" passes by its value.
    if (number != 0 || text[0] == '0') {
        v->vt = VT_I4;
        v->lVal = number;
        return;
    }
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(text);
}

HRESULT VariantRetype(VARIANT* destination, const VARIANT* source, uint16_t, VARTYPE new_type) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    if (!IsRetypable(source->vt) || !IsRetypable(new_type)) return E_UNEXPECTED;
    // The bytes are saved first because destination and source may be the same VARIANT. Bytes
    // beyond the new width end up zero: VT_I4 -1 retyped to VT_UI1 leaves 255 in ullVal on a
    // little-endian machine.
    uint64_t bits = 0;
    memcpy(&bits, &source->ullVal, sizeof bits);
    if (destination != source) VariantClear(destination);
    ResetType(destination);
    destination->vt = new_type;
    memcpy(&destination->ullVal, &bits, static_cast<size_t>(ValueWidth(new_type)));
    return S_OK;
}

BSTR SysAllocString(const char* text) {
    return StrDup(text);
}

// The length is widened before adding 1, so UINT32_MAX does not wrap to 0 in 32 bits. The zeroed
// extra byte is the terminator; null is returned when memory runs out.
BSTR SysAllocStringLen(const char* bytes, uint32_t length) {
    auto* text = static_cast<char*>(calloc(size_t{length} + 1, 1));
    if (text != nullptr && bytes != nullptr && length != 0) memcpy(text, bytes, length);
    return text;
}

// Counts bytes, not characters, up to the first NUL, so a text made by SysAllocStringLen with a
// NUL inside reports less than its given length.
uint32_t SysStringLen(BSTR text) {
    return text == nullptr ? 0 : static_cast<uint32_t>(strlen(text));
}

HRESULT SysFreeString(BSTR text) {
    free(text);
    return S_OK;
}

// Must run before the first ClearExcepInfo on a new record, which would otherwise free stray
// pointers.
void InitExcepInfo(EXCEPINFO* info) {
    if (info == nullptr) return;
    info->wCode = 0;
    info->bstrSource = nullptr;
    info->bstrDescription = nullptr;
    info->bstrHelpFile = nullptr;
    info->dwHelpContext = 0;
}

void ClearExcepInfo(EXCEPINFO* info) {
    if (info == nullptr) return;
    SysFreeString(info->bstrSource);
    SysFreeString(info->bstrDescription);
    SysFreeString(info->bstrHelpFile);
    // Nulling the texts lets the record be cleared again or refilled without a double free.
    info->bstrSource = info->bstrDescription = info->bstrHelpFile = nullptr;
}

SAFEARRAY* SafeArrayCreate(VARTYPE type, uint32_t dimensions, const SAFEARRAYBOUND* bounds) {
    // The upper limit is what the 16-bit cDims can hold.
    if (dimensions == 0 || dimensions > UINT16_MAX || bounds == nullptr) return nullptr;
    if (type != VT_VARIANT) {
        LogAssertFailed(__FILE__, __LINE__);
        return nullptr;
    }
    // Sized from the offset of rgsabound, so the one bound declared in the struct is not counted
    // twice.
    const size_t header = offsetof(SAFEARRAY, rgsabound) + dimensions * sizeof(SAFEARRAYBOUND);
    auto* array = static_cast<SAFEARRAY*>(calloc(1, header));
    if (array == nullptr) return nullptr;
    array->cDims = static_cast<uint16_t>(dimensions);
    memcpy(Bounds(array), bounds, dimensions * sizeof(SAFEARRAYBOUND));
    // An array without elements still gets room for one, because calloc of 0 may return null and
    // would look like a failure.
    size_t count = 0;
    // All-zero bytes are VT_EMPTY elements.
    if (ElementCount(array, &count)) array->pvData = calloc(count ? count : 1, sizeof(VARIANT));
    // Also reached when the count was too large: pvData is then still null from the zeroed header.
    if (array->pvData == nullptr) {
        free(array);
        return nullptr;
    }
    array->cbElements = sizeof(VARIANT);
    array->fFeatures = FADF_VARIANT;
    return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (array == nullptr) return S_OK;
    HRESULT result = S_OK;
    if (array->fFeatures == FADF_VARIANT) {
        size_t count = 0;
        // Recomputed from the bounds, so these must not change after creation.
        ElementCount(array, &count);
        auto* elements = static_cast<VARIANT*>(array->pvData);
        for (size_t i = 0; i < count; ++i) {
            const HRESULT cleared = VariantClear(&elements[i]);
            // One failing element does not stop the release of the rest; the last error is
            // reported.
            if (cleared != S_OK) result = cleared;
        }
    } else if (array->fFeatures != 0) {
        LogAssertFailed(__FILE__, __LINE__);
    }
    free(array->pvData);
    free(array);
    return result;
}

// The caller receives its own copy and has to clear it.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* indexes, void* element) {
    return CopyElement(array, indexes, element, Direction::kOut);
}

// Stores a duplicate; the caller still owns and clears the element passed in.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* indexes, void* element) {
    return CopyElement(array, indexes, element, Direction::kIn);
}

// Only counts holders. It is no mutex and keeps no other thread out.
HRESULT SafeArrayLock(SAFEARRAY* array) {
    if (array == nullptr) return E_INVALIDARG;
    ++array->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
    if (array == nullptr) return E_INVALIDARG;
    // Refused at 0, where the unsigned count would wrap round.
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

// Hands out the array's own storage, not a copy, in the order FlatPosition gives. Pair each
// successful call with SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (array == nullptr || data == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return E_INVALIDARG;
    }
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    if (array == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return E_INVALIDARG;
    }
    return SafeArrayUnlock(array);
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
    if (array == nullptr || bound == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return E_INVALIDARG;
    }
    // Dimension 0 must be refused before the subtraction below, which would wrap.
    if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
    *bound = Bounds(array)[dimension - 1].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
    if (array == nullptr || bound == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return E_INVALIDARG;
    }
    if (dimension != 1) {
        LogAssertFailed(__FILE__, __LINE__);
        return DISP_E_BADINDEX;
    }
    // The sum is formed in 64 bits so that a negative lower bound is not turned unsigned: -1 with
    // 3 elements gives 2.
    const SAFEARRAYBOUND& first = Bounds(array)[0];
    *bound = static_cast<int32_t>(int64_t{first.lLbound} + first.cElements);
    return S_OK;
}
