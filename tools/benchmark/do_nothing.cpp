// The baseline for the memory figure: a program that does nothing, built
// with the same compiler, flags and run-time libraries as the utility, so
// that what the utility holds beyond it is its own.
int main() {
    return 0;
}
