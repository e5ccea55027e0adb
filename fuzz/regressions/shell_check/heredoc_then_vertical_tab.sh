echo <<E
hello
E