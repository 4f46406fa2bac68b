#include "log/log.h"

int main() {
  vulo::log::init();
  return 0;
}
