// IOVector operations: growable descriptor arrays, concatenation, gather and scatter.
#include "core/iov.h"

#include <cstring>

#include "core/cutils.h"

void orva_iovec_alloc(IOVector *oiov, int n)
{
    oiov->iov = static_cast<struct iovec *>(mem_alloc(sizeof(struct iovec) * (n > 0 ? n : 1)));
    oiov->niov = 0;
    oiov->nalloc = n;
    oiov->size = 0;
}

void orva_iovec_wrap_array(IOVector *oiov, struct iovec *array, int count)
{
    oiov->iov = array;
    oiov->niov = count;
    oiov->nalloc = -1;
    oiov->size = 0;
    for (int i = 0; i < count; i++)
        oiov->size += array[i].iov_len;
}

void orva_iovec_add(IOVector *oiov, void *base, size_t len)
{
    ORVA_ASSERT(oiov->nalloc != -1);
    if (oiov->niov == oiov->nalloc) {
        oiov->nalloc = 2 * oiov->nalloc + 1;
        oiov->iov = static_cast<struct iovec *>(mem_realloc(oiov->iov, sizeof(struct iovec) * oiov->nalloc));
    }
    oiov->iov[oiov->niov].iov_base = base;
    oiov->iov[oiov->niov].iov_len = len;
    oiov->size += len;
    oiov->niov++;
}

void orva_iovec_concat(IOVector *dst, const IOVector *src, size_t bytes)
{
    ORVA_ASSERT(dst->nalloc != -1);
    size_t done = 0;
    for (int i = 0; i < src->niov && done < bytes; i++) {
        size_t len = src->iov[i].iov_len;
        if (len > bytes - done)
            len = bytes - done;
        orva_iovec_add(dst, src->iov[i].iov_base, len);
        done += len;
    }
}

void orva_iovec_reset(IOVector *oiov)
{
    ORVA_ASSERT(oiov->nalloc != -1);
    oiov->niov = 0;
    oiov->size = 0;
}

void orva_iovec_destroy(IOVector *oiov)
{
    ORVA_ASSERT(oiov->nalloc != -1);
    mem_free(oiov->iov);
    oiov->iov = nullptr;
    oiov->niov = 0;
    oiov->nalloc = 0;
    oiov->size = 0;
}

void orva_iovec_gather_to(const IOVector *oiov, void *buf)
{
    auto *p = static_cast<unsigned char *>(buf);
    // An empty element may have no address (a guest's zero-length buffer): nothing to copy.
    for (int i = 0; i < oiov->niov; i++) {
        if (oiov->iov[i].iov_len)
            memcpy(p, oiov->iov[i].iov_base, oiov->iov[i].iov_len);
        p += oiov->iov[i].iov_len;
    }
}

void orva_iovec_scatter_from(IOVector *oiov, const void *buf, size_t count)
{
    auto *p = static_cast<const unsigned char *>(buf);
    for (int i = 0; i < oiov->niov && count; i++) {
        size_t len = oiov->iov[i].iov_len < count ? oiov->iov[i].iov_len : count;
        if (len)
            memcpy(oiov->iov[i].iov_base, p, len);
        p += len;
        count -= len;
    }
}
