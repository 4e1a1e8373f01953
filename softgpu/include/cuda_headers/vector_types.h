// The vector types (char1 ... double4) and dim3. vorn-kcc declares them in
// its device built-ins, read before every source, so this header only has to
// exist: a source that includes it, as sources written for the vendor's
// compiler do, sees the one definition.
#pragma once
