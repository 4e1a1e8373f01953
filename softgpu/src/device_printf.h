#pragma once
// The device printf: a format and the argument buffer the compiler packed
// (each argument at its natural alignment; float promoted to double, char
// and short to int), written as one piece to standard output.
namespace softgpu {

int device_printf(const char* format, const char* arguments);

}  // namespace softgpu
