// Asserts that a statement raises an exception of the given type whose
// Message() is exactly the given text (messages users see are checked word
// for word).
#pragma once

#include <gtest/gtest.h>

#define EXPECT_THROW_MSG(statement, exception_type, message) \
  do {                                                        \
    try {                                                     \
      statement;                                              \
      ADD_FAILURE() << "no exception from " #statement;       \
    } catch (const exception_type& Caught) {                  \
      EXPECT_EQ(Caught.Message(), message);                   \
    }                                                         \
  } while (false)
