"""numba-cuda on the software GPU: the device found and selected, arrays
copied both ways, a stream and timed events, and a kernel of a vorn-kcc
module loaded through numba's context and launched. Run by python_client.py
inside its environment."""
import ctypes
import sys

import numpy as np
from cuda.bindings import driver
from cuda.core import ObjectCode
from numba import cuda


def main(module_path):
    assert cuda.is_available()
    device = cuda.select_device(0)
    assert device.name in (b"Vorn Software GPU", "Vorn Software GPU"), device.name
    stream = cuda.stream()
    start, end = cuda.event(timing=True), cuda.event(timing=True)
    start.record(stream)
    values = cuda.to_device(np.arange(1024, dtype=np.float32), stream=stream)
    back = values.copy_to_host(stream=stream)
    end.record(stream)
    end.synchronize()
    assert (back == np.arange(1024, dtype=np.float32)).all()
    assert cuda.event_elapsed_time(start, end) >= 0
    context = cuda.current_context()
    module = context.create_module_image(ObjectCode.from_cubin(open(module_path, "rb").read()))
    function = module.get_function("store_word")
    out = cuda.device_array(1, dtype=np.uint32)
    pointer = ctypes.c_uint64(out.device_ctypes_pointer.value)
    value = ctypes.c_uint(31)
    params = (ctypes.c_void_p * 2)(ctypes.addressof(pointer), ctypes.addressof(value))
    (status,) = driver.cuLaunchKernel(function.handle, 1, 1, 1, 1, 1, 1, 0, 0, ctypes.addressof(params), 0)
    assert status == driver.CUresult.CUDA_SUCCESS, status
    cuda.synchronize()
    assert out.copy_to_host()[0] == 31
    print("PASS numba_cuda")


if __name__ == "__main__":
    main(sys.argv[1])
