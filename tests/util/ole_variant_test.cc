/*
 * Checks who owns what when VARIANTs are copied, cleared, read from text or retyped, and then the
 * bounds, element layout and lock count of SAFEARRAYs. A variant owns its text or its object
 * reference, so the tests release each one with VariantClear, and destroying an array releases
 * what its elements hold. Calls that should trip a soft assertion run within the scope of an
 * ExpectSoftAssert. Most arrays hold VARIANTs; the last test builds one by hand over plain
 * integers to exercise the byte-copying path.
 */
#include "sync/util/ole_variant.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/soft_assert.h"

namespace {

// Counts references without deleting itself at zero, so it can live on the stack and its count can
// still be read after the last release. The initial 1 stands for the test's own reference.
class CountedObject : public IDispatch {
public:
    HRESULT QueryInterface(const void*, void**) override { return E_UNEXPECTED; }
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; }
    uint32_t references = 1;
};

// The returned struct carries the only pointer to the new string, so the caller must pass it to
// VariantClear.
VARIANT Text(const char* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

// Each bound is an element count followed by a lower bound, so {2, 5} means two elements starting
// at index 5. The length of the list gives the number of dimensions.
SAFEARRAY* MakeArray(std::initializer_list<SAFEARRAYBOUND> bounds) {
    return SafeArrayCreate(VT_VARIANT, static_cast<uint32_t>(bounds.size()), bounds.begin());
}

}  // namespace

TEST(Variant, CopyOfATextIsIndependent) {
    VARIANT source = Text("abc");
    VARIANT copy;
    // VariantCopy releases what the destination holds, so the destination must be initialised
    // before the call.
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_NE(copy.bstrVal, source.bstrVal);
    // The source goes first: had the two shared one buffer, the reads of the copy below would
    // touch freed memory.
    EXPECT_EQ(VariantClear(&source), S_OK);
    EXPECT_EQ(source.vt, VT_EMPTY);
    EXPECT_STREQ(copy.bstrVal, "abc");
    EXPECT_EQ(SysStringLen(copy.bstrVal), 3u);
    VariantClear(&copy);
}

TEST(Variant, CopyOfAnObjectTakesAReference) {
    CountedObject object;
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_DISPATCH;
    source.pdispVal = &object;
    object.AddRef();  // the reference the source holds
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    // One reference each for the test, the source and the copy.
    EXPECT_EQ(object.references, 3u);
    VariantClear(&copy);
    EXPECT_EQ(object.references, 2u);
    VariantClear(&source);
    EXPECT_EQ(object.references, 1u);

    VARIANT unknown;
    VariantInit(&unknown);
    unknown.vt = VT_UNKNOWN;
    // A null object pointer must be copied and cleared without calling AddRef or Release through
    // it.
    unknown.punkVal = nullptr;
    EXPECT_EQ(VariantCopy(&copy, &unknown), S_OK);
    EXPECT_EQ(copy.vt, VT_UNKNOWN);
    EXPECT_EQ(VariantClear(&copy), S_OK);
}

TEST(Variant, CopyRefusesArraysAndUnknownTypes) {
    SAFEARRAYBOUND bound{2, 0};
    VARIANT array;
    VariantInit(&array);
    array.vt = VT_SAFEARRAY;
    array.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
    // Holds a text beforehand to show that a refused copy still empties its destination instead of
    // keeping the old value.
    VARIANT copy = Text("old");
    // Each refused type is reported as a caller error.
    ExpectSoftAssert unsupported("sync/util/ole_variant.cc");
    EXPECT_EQ(VariantCopy(&copy, &array), E_VARIANT_UNSUPPORTED_TYPE);
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&array), S_OK);  // destroys the array

    VARIANT odd;
    VariantInit(&odd);
    odd.vt = 0x4242;
    EXPECT_EQ(VariantCopy(&copy, &odd), E_VARIANT_UNSUPPORTED_TYPE);
    // Reports the unknown type yet resets the variant, so it can be used again.
    EXPECT_EQ(VariantClear(&odd), E_VARIANT_UNSUPPORTED_TYPE);
    EXPECT_EQ(odd.vt, VT_EMPTY);
    // Two refused copies and one refused clear.
    EXPECT_EQ(unsupported.count(), 3);

    EXPECT_EQ(VariantCopy(nullptr, &copy), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(&copy, nullptr), E_INVALIDARG);
    EXPECT_EQ(VariantClear(nullptr), S_OK);
}

TEST(Variant, CopyKeepsTheValueWidthOfEachType) {
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_R8;
    source.dblVal = 2.5;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(copy.dblVal, 2.5);
    source.vt = VT_I2;
    source.iVal = -7;
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(copy.vt, VT_I2);
    EXPECT_EQ(copy.iVal, -7);
    // Writing iVal changed only two bytes of the source, so its upper bytes still hold those of
    // 2.5 (0x4004000000000000). Copying the whole union, or leaving the destination's old bytes in
    // place, would show up here.
    EXPECT_EQ(copy.ullVal >> 16, 0u);  // nothing beyond the value's width
}

TEST(Variant, FromText) {
    struct Case {
        const char* text;
        VARTYPE type;
        int32_t number;
    };
    // Booleans match in lower case only, and a number needs just a numeric start: 12x gives 12,
    // while x12 stays a text. 0 is a number but -0 is kept as text.
    const Case cases[] = {
        {"true", VT_BOOL, VARIANT_TRUE},
        {"false", VT_BOOL, VARIANT_FALSE},
        {"0", VT_I4, 0},
        {"12x", VT_I4, 12},
        {"-3", VT_I4, -3},
        {"007", VT_I4, 7},
        {"x12", VT_BSTR, 0},
        {"", VT_BSTR, 0},
        {"TRUE", VT_BSTR, 0},
        {"-0", VT_BSTR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VARIANT v;
        // The variant goes in uninitialised, so VariantFromText has to fill it without releasing
        // any earlier contents.
        VariantFromText(c.text, &v);
        ASSERT_EQ(v.vt, c.type);
        if (c.type == VT_BOOL) {
            EXPECT_EQ(v.boolVal, c.number);
        } else if (c.type == VT_I4) {
            EXPECT_EQ(v.lVal, c.number);
        } else {
            EXPECT_STREQ(v.bstrVal, c.text);
        }
        VariantClear(&v);
    }
}

TEST(Variant, RetypeCopiesBytesWithoutConverting) {
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_R4;
    source.fltVal = 1.0f;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantRetype(&out, &source, 0, VT_I4), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    // The bit pattern of 1.0f; a numeric conversion would have given 1.
    EXPECT_EQ(out.lVal, 0x3F800000);
    ASSERT_EQ(VariantRetype(&out, &source, 0, VT_UI1), S_OK);
    EXPECT_EQ(out.bVal, 0x00);
    // out held 0x3F800000 before. The one-byte result is its lowest byte, 0x00, and the wider
    // bytes must be cleared too.
    EXPECT_EQ(out.ullVal, 0u);

    VARIANT text = Text("1");
    // Texts are refused both as source and as target: number bits taken for a string pointer would
    // later be freed as one.
    EXPECT_EQ(VariantRetype(&out, &text, 0, VT_I4), E_UNEXPECTED);
    EXPECT_EQ(VariantRetype(&out, &source, 0, VT_BSTR), E_UNEXPECTED);
    EXPECT_EQ(VariantRetype(&out, &source, 0, VT_BOOL), E_UNEXPECTED);
    VariantClear(&text);

    // In place.
    ASSERT_EQ(VariantRetype(&source, &source, 0, VT_UI4), S_OK);
    // Source and destination are the same variant, so the value has to survive the resetting of
    // the destination.
    EXPECT_EQ(source.ulVal, 0x3F800000u);
}

TEST(Variant, Strings) {
    BSTR text = SysAllocStringLen("abcdef", 3);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(SysFreeString(text), S_OK);
    BSTR zeros = SysAllocStringLen(nullptr, 4);
    // The length is 0 although four characters were requested, so it does not reflect the
    // allocated size.
    EXPECT_EQ(SysStringLen(zeros), 0u);
    SysFreeString(zeros);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysFreeString(nullptr), S_OK);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);

    EXCEPINFO info;
    // Fills the struct with junk, so a field that InitExcepInfo misses is noticed. It must not
    // free the old pointers, which are invalid here.
    memset(&info, 0xAB, sizeof info);
    InitExcepInfo(&info);
    EXPECT_EQ(info.wCode, 0);
    EXPECT_EQ(info.bstrSource, nullptr);
    EXPECT_EQ(info.dwHelpContext, 0u);
    info.bstrDescription = SysAllocString("failed");
    ClearExcepInfo(&info);
    EXPECT_EQ(info.bstrDescription, nullptr);
}

TEST(SafeArray, OneDimensionReadAsTheBridgeDoes) {
    SAFEARRAY* array = MakeArray({{3, 0}});
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->cbElements, 16u);
    EXPECT_EQ(array->fFeatures, FADF_VARIANT);
    int32_t lower = -1;
    int32_t upper = -1;
    ASSERT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    // The upper bound is one past the last index, unlike in the Windows API, where it would be 2.
    // Loops therefore run while i < upper.
    EXPECT_EQ(upper, 3);

    const char* texts[] = {"a", "b", "c"};
    for (int32_t i = 0; i < 3; ++i) {
        VARIANT v = Text(texts[i]);
        // The array stores its own copy, so the local text can be cleared at once.
        ASSERT_EQ(SafeArrayPutElement(array, &i, &v), S_OK);
        VariantClear(&v);
    }
    for (int32_t i = lower; i < upper; ++i) {
        VARIANT out;
        VariantInit(&out);
        ASSERT_EQ(SafeArrayGetElement(array, &i, &out), S_OK);
        EXPECT_STREQ(out.bstrVal, texts[i]);
        VariantClear(&out);
    }
    VARIANT out;
    VariantInit(&out);
    int32_t past = 3;
    int32_t before = -1;
    EXPECT_EQ(SafeArrayGetElement(array, &past, &out), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(array, &before, &out), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(array, nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetElement(array, &lower, nullptr), E_INVALIDARG);
    {
        // The scope closes before the lower-bound call, so only the upper bound is expected to
        // raise the assertion.
        ExpectSoftAssert second_dimension("sync/util/ole_variant.cc");
        EXPECT_EQ(SafeArrayGetUBound(array, 2, &upper), DISP_E_BADINDEX);
    }
    EXPECT_EQ(SafeArrayGetLBound(array, 2, &lower), DISP_E_BADINDEX);
    // A failed index leaves no lock behind.
    EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);
    // Destroying clears the texts (ASan reports any leak).
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, LowerBoundsAndTwoDimensions) {
    SAFEARRAY* shifted = MakeArray({{2, 5}});
    int32_t upper = 0;
    SafeArrayGetUBound(shifted, 1, &upper);
    // Valid indices are 5 and 6, and 5 + 2 = 7 is the bound past them.
    EXPECT_EQ(upper, 7);
    int32_t index = 4;
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(SafeArrayGetElement(shifted, &index, &out), DISP_E_BADINDEX);
    index = 6;
    EXPECT_EQ(SafeArrayGetElement(shifted, &index, &out), S_OK);
    // New elements start out empty and can be read before anything is stored.
    EXPECT_EQ(out.vt, VT_EMPTY);
    SafeArrayDestroy(shifted);

    SAFEARRAY* grid = MakeArray({{2, 0}, {3, 0}});
    ASSERT_NE(grid, nullptr);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 99;
    const int32_t at[2] = {1, 2};
    ASSERT_EQ(SafeArrayPutElement(grid, at, &v), S_OK);
    // (1, 2) is the flat position 1 x 3 + 2 = 5.
    EXPECT_EQ(static_cast<VARIANT*>(grid->pvData)[5].lVal, 99);
    // As a flat position this would be 0 x 3 + 3 = 3, inside the six elements, so each index must
    // be checked against its own dimension.
    const int32_t outside[2] = {0, 3};
    EXPECT_EQ(SafeArrayPutElement(grid, outside, &v), DISP_E_BADINDEX);
    SafeArrayDestroy(grid);
}

TEST(SafeArray, LocksAndCreation) {
    SAFEARRAY* array = MakeArray({{1, 0}});
    // Unlocking without a lock is refused, so the unsigned count cannot wrap below zero.
    EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayLock(array), S_OK);
    EXPECT_EQ(SafeArrayUnlock(array), S_OK);
    void* data = nullptr;
    // Takes a lock as well as handing out the pointer, so it needs its matching
    // SafeArrayUnaccessData.
    EXPECT_EQ(SafeArrayAccessData(array, &data), S_OK);
    EXPECT_EQ(data, array->pvData);
    EXPECT_EQ(array->cLocks, 1u);
    EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
    EXPECT_EQ(array->cLocks, 0u);
    SafeArrayDestroy(array);

    SAFEARRAYBOUND bound{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 0, &bound), nullptr);
    {
        ExpectSoftAssert not_variants("sync/util/ole_variant.cc");
        EXPECT_EQ(SafeArrayCreate(VT_I4, 1, &bound), nullptr);
    }
    // Element counts whose product cannot be addressed.
    EXPECT_EQ(MakeArray({{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}}), nullptr);
    SAFEARRAY* empty = MakeArray({{0, 0}});
    ASSERT_NE(empty, nullptr);
    int32_t index = 0;
    VARIANT out;
    VariantInit(&out);
    // An array without elements is valid, but even its lower bound is not a usable index.
    EXPECT_EQ(SafeArrayGetElement(empty, &index, &out), DISP_E_BADINDEX);
    SafeArrayDestroy(empty);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, ArrayOfBytesWithoutFeatures) {
    // Arrays made by a caller without FADF_VARIANT copy their elements' bytes.
    uint32_t storage[4] = {1, 2, 3, 4};
    SAFEARRAY array{};
    array.cDims = 1;
    array.cbElements = sizeof(uint32_t);
    // The data is on the stack, so this array is never handed to SafeArrayDestroy.
    array.pvData = storage;
    array.rgsabound[0] = {4, 0};
    int32_t index = 2;
    uint32_t value = 0;
    // Index 2 is byte offset 2 x 4 = 8, where the 3 lies.
    EXPECT_EQ(SafeArrayGetElement(&array, &index, &value), S_OK);
    EXPECT_EQ(value, 3u);
    value = 30;
    EXPECT_EQ(SafeArrayPutElement(&array, &index, &value), S_OK);
    EXPECT_EQ(storage[2], 30u);
}
