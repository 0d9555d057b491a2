// A small PLY reader written from the PLY format description (header of
// "element"/"property" lines, then ASCII or little-endian binary rows), for
// checking the library's PLY files without its own code. Reads the first
// element only; scalar properties of the usual type names.
#ifndef VZT_PLY_READER_H
#define VZT_PLY_READER_H

#include <string>
#include <vector>

namespace vzt {

struct PlyFile {
    std::string format;                     // "ascii", "binary_little_endian", ...
    std::string element;                    // name of the first element
    size_t count = 0;                       // its row count
    std::vector<std::string> names;         // property names in order
    std::vector<std::string> types;         // property types in order
    std::vector<std::vector<double>> rows;  // values per row
};

// Parses a whole file image; false with a reason in 'err' on any defect
// (unknown type, short body, trailing bytes, bad token).
bool ply_parse(const std::string &bytes, PlyFile *out, std::string *err);

} // namespace vzt

#endif
