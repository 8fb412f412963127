// IOVector: a scatter list of host buffers, used by the block layer and by DMA-capable devices.
#pragma once

#include <cstddef>
#include <sys/uio.h>

struct IOVector {
    struct iovec *iov;
    int niov;    // descriptors in use
    int nalloc;  // descriptors allocated, or -1 when the array belongs to the caller
    size_t size; // total bytes of the descriptors in use
};

// iov.cpp
void orva_iovec_alloc(IOVector *oiov, int n);
void orva_iovec_wrap_array(IOVector *oiov, struct iovec *array, int count);
void orva_iovec_add(IOVector *oiov, void *base, size_t len);
void orva_iovec_concat(IOVector *dst, const IOVector *src, size_t bytes);
void orva_iovec_reset(IOVector *oiov);
void orva_iovec_destroy(IOVector *oiov);
void orva_iovec_gather_to(const IOVector *oiov, void *buf);
void orva_iovec_scatter_from(IOVector *oiov, const void *buf, size_t count);
