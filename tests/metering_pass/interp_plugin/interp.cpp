// A computed-goto interpreter: three handlers, each dispatching to the next
// through a table of label addresses.
long interp(long n) {
  static void* ops[] = {&&inc, &&dbl, &&dec};
  long acc = 1, pc = 0;
  goto* ops[0];
inc:
  acc += 3;
  if (++pc >= n) goto done;
  goto* ops[pc % 3];
dbl:
  acc ^= acc << 1;
  if (++pc >= n) goto done;
  goto* ops[pc % 3];
dec:
  acc -= 1;
  if (++pc >= n) goto done;
  goto* ops[pc % 3];
done:
  return acc;
}
