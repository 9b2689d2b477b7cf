// VantryFilter: the network content-filter extension.
int main() { return 0; }
