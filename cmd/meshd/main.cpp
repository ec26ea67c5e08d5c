// meshd: the relay node server.
int main() { return 0; }
