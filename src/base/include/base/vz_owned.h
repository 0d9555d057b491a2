// Memory from malloc owned by scope, for C++ inside the library.
#ifndef VZ_OWNED_H
#define VZ_OWNED_H

#include <cstdlib>
#include <memory>

struct vz_free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// One object or one array from malloc/calloc, freed with free.
template <class T> using vz_owned = std::unique_ptr<T, vz_free_deleter>;

#endif
