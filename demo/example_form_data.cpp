// Quorix1 as the form stores it: the empty formula, no parameters (an empty
// list is not stored) and an empty constant list, which is still written
// because the constants always say they have data.
#include "demo/example_form_data.h"

#include <iterator>

namespace {
constexpr uint8_t kQuorix1Data[] = {
    'T', 'P', 'F', '0',                            // signature
    7, 'T', 'Q', 'u', 'o', 'r', 'i', 'x',          // class name
    7, 'Q', 'u', 'o', 'r', 'i', 'x', '1',          // object name
    7, 'F', 'o', 'r', 'm', 'u', 'l', 'a',          // property Formula
    6, 0,                                          //   string, length 0
    15, 'C', 'o', 'n', 's', 't', 'a', 'n', 't', 's',
    '.', 'I', 't', 'e', 'm', 's',                  // property Constants.Items
    1,                                             //   list begin
    0,                                             //   list end: no constants
    0,                                             // end of the properties
    0,                                             // end of the child components
};
}  // namespace

const std::vector<uint8_t>& Quorix1FormData() {
  static const std::vector<uint8_t> Data(std::begin(kQuorix1Data), std::end(kQuorix1Data));
  return Data;
}
