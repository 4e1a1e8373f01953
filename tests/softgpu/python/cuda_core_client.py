"""cuda.core on the software GPU: a device made current, memory from the
device's pool on a stream, an event, and a kernel of a vorn-kcc module
launched and read back. Run by python_client.py inside its environment."""
import ctypes
import sys

import numpy as np
from cuda.bindings import driver
from cuda.core import Device, LaunchConfig, ObjectCode, launch


def main(module_path):
    device = Device(0)
    device.set_current()
    assert device.name == "Vorn Software GPU", device.name
    assert tuple(device.compute_capability) == (8, 6)
    stream = device.create_stream()
    buffer = device.allocate(4096, stream=stream)  # from the device's memory pool
    assert buffer.size == 4096
    kernel = ObjectCode.from_cubin(open(module_path, "rb").read()).get_kernel("store_word")
    launch(stream, LaunchConfig(grid=1, block=1), kernel, buffer, ctypes.c_uint(4242))
    event = stream.record()
    event.sync()
    assert event.is_done
    host = np.zeros(1, dtype=np.uint32)
    (status,) = driver.cuMemcpyDtoH(host.ctypes.data, int(buffer.handle), 4)
    assert status == driver.CUresult.CUDA_SUCCESS, status
    assert host[0] == 4242, host[0]
    buffer.close(stream)
    stream.sync()
    print("PASS cuda_core")


if __name__ == "__main__":
    main(sys.argv[1])
