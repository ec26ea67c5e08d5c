// lattix: the post-quantum helper.
int main() { return 0; }
