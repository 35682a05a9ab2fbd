// Entry point of yelvan_vadido.
int main() { return 0; }
