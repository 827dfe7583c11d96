// trellum-listen: receives event packets over TLS and prints them as JSON.
int main() { return 1; }
