#include <cstdio>

#include "config/identity.hpp"

int main() {
  std::printf("%.*s %.*s\n", static_cast<int>(orvik::config::PRODUCT_NAME.size()),
              orvik::config::PRODUCT_NAME.data(), static_cast<int>(orvik::config::VERSION.size()),
              orvik::config::VERSION.data());
  return 0;
}
