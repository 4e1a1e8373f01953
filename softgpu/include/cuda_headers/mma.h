// Not provided: refused with one line that names it.
#error "vorn-kcc does not provide <mma.h>"
