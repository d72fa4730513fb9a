// Dereferences a null pointer. Its test expects a failing exit: it guards the Wine setup that
// makes a crashing test fail instead of passing at random.
int main() {
  volatile int *volatile nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
