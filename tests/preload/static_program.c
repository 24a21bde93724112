/* A statically linked program: no loader, so no preload can reach it. */
int main(void) { return 0; }
