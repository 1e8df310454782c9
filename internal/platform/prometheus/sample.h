// One element of an instant vector as the workers see it.
#pragma once

#include <string>
#include <vector>

namespace platform::prometheus {

struct Label {
  std::string name;
  std::string value;
};

// The labels keep the order of the reply; the sample's timestamp is not
// kept because nothing downstream uses it.
struct Sample {
  std::vector<Label> labels;
  double value = 0;
};

}  // namespace platform::prometheus
