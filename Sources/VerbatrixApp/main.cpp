#include <cstdio>

int main() {
  std::fputs("Verbatrix 0.1.0\n", stderr);
  return 0;
}
