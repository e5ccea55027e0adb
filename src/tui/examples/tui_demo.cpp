// Empty entry point; the program does nothing and exits.
int main(){}
