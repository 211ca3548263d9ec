#include <gtest/gtest.h>

#include <string>

#include "orvik/exception/exception"
#include "orvik/util/reflection.h"
#include "orvik/util/sprintf.h"

TEST(Sprintf, ProducesTextsOfAnyLength)
{
    for (const size_t length : {0ul, 1ul, 127ul, 128ul, 129ul, 1000ul, 100000ul}) {
        const std::string text(length, 'a');
        EXPECT_EQ(orvik::util::sprintf("%s", text.c_str()), text) << length;
    }
    EXPECT_EQ(orvik::util::sprintf("%d-%s-%c-%lu", -4, "x", 'y', 18446744073709551615ul),
              "-4-x-y-18446744073709551615");
}

TEST(TypeNames, AreDemangled)
{
    EXPECT_EQ(orvik::reflection::GetTypeNameByTypeInfo(typeid(int)), "int");
    EXPECT_EQ(orvik::reflection::GetTypeNameByType<orvik::exception::NotFound>(), "orvik::exception::NotFound");
}
