// Log lines name the object that writes them by its type: the name must be
// the one a reader finds in the code, not the compiler's encoding of it.
#include "sync/util/type_name.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace {

struct PlainType {
    virtual ~PlainType() = default;
};
struct DerivedType : PlainType {};

namespace inner {
struct NestedType {};
}  // namespace inner

}  // namespace

TEST(ReadableTypeNameTest, NamesTypesAsWrittenInTheCode) {
    struct Case {
        const std::type_info& type;
        std::string expected;
    };
    const Case cases[] = {
        {typeid(int), "int"},
        {typeid(PlainType), "(anonymous namespace)::PlainType"},
        {typeid(inner::NestedType), "(anonymous namespace)::inner::NestedType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ReadableTypeName(c.type), c.expected);
    }
}

TEST(ReadableTypeNameTest, NamesTheDynamicTypeBehindABaseReference) {
    DerivedType derived;
    const PlainType& base = derived;
    const std::string name = ReadableTypeName(typeid(base));
    EXPECT_EQ(name, "(anonymous namespace)::DerivedType");
    // No length prefix of the encoded form.
    EXPECT_EQ(name.find_first_of("0123456789"), std::string::npos);
}
