/*
 * Parses a PLY image in two passes that share one position. The header is read line by line,
 * keeping the format, the first element's name and count, and its scalar properties. The body is
 * then decoded either as whitespace-separated ASCII numbers or as packed little-endian values.
 * Every value becomes a double in PlyFile::rows, one vector per row. An unknown header keyword, a
 * list property, or a body that is too short or too long makes ply_parse fail with a reason.
 */
#include "ply_reader.h"

#include <cstdint>
#include <cstring>
#include <sstream>

namespace vzt {

namespace {

// Byte size of a PLY scalar type, 0 when unknown.
size_t type_size(const std::string &t)
{
    if (t == "char" || t == "uchar" || t == "int8" || t == "uint8")
        return 1;
    if (t == "short" || t == "ushort" || t == "int16" || t == "uint16")
        return 2;
    if (t == "int" || t == "uint" || t == "int32" || t == "uint32" || t == "float" ||
        t == "float32")
        return 4;
    if (t == "double" || t == "float64")
        return 8;
    return 0;
}

// Builds the raw integer from the lowest byte up, then either reinterprets it as float or double
// or sign-extends signed integers. For int16, bytes FE FF give 0xFFFE; its top bit is set, so ones
// are ORed in above bit 16, yielding -2.
double decode_le(const std::string &t, const unsigned char *p)
{
    uint64_t u = 0;
    size_t n = type_size(t);
    for (size_t i = 0; i < n; i++)
        u |= (uint64_t)p[i] << (8 * i);
    if (t == "float" || t == "float32") {
        uint32_t w = (uint32_t)u;
        float f;
        std::memcpy(&f, &w, 4);
        return f;
    }
    if (t == "double" || t == "float64") {
        double d;
        std::memcpy(&d, &u, 8);
        return d;
    }
    bool is_signed = t == "char" || t == "int8" || t == "short" || t == "int16" || t == "int" ||
                     t == "int32";
    if (is_signed && n < 8 && (u >> (8 * n - 1)) & 1)
        return (double)(int64_t)(u | (~0ull << (8 * n)));
    return (double)u;
}

} // namespace

bool ply_parse(const std::string &bytes, PlyFile *out, std::string *err)
{
    *out = PlyFile();
    size_t pos = 0;
    bool in_first = false, seen_element = false;
    // Lines end at '\n' only, and a final line without one is never returned.
    auto next_line = [&](std::string *line) {
        size_t nl = bytes.find('\n', pos);
        if (nl == std::string::npos)
            return false;
        *line = bytes.substr(pos, nl - pos);
        pos = nl + 1;
        return true;
    };
    std::string line;
    if (!next_line(&line) || line != "ply") {
        *err = "no ply magic";
        return false;
    }
    for (;;) {
        if (!next_line(&line)) {
            *err = "header without end_header";
            return false;
        }
        std::istringstream ss(line);
        std::string kw;
        ss >> kw;
        if (kw == "end_header")
            break;
        if (kw == "comment" || kw == "obj_info" || kw.empty())
            continue;
        if (kw == "format") {
            std::string ver;
            ss >> out->format >> ver;
            if (ver != "1.0") {
                *err = "bad version " + ver;
                return false;
            }
        } else if (kw == "element") {
            // Properties of later elements are still checked for a supported type but are not
            // kept. Their rows are not read either, so any body they have fails as trailing data.
            in_first = !seen_element;
            if (in_first) {
                ss >> out->element >> out->count;
                if (ss.fail()) {
                    *err = "bad element line";
                    return false;
                }
            }
            seen_element = true;
        } else if (kw == "property") {
            std::string t, n;
            ss >> t >> n;
            if (t == "list" || type_size(t) == 0 || n.empty()) {
                *err = "unsupported property: " + line;
                return false;
            }
            if (in_first) {
                out->types.push_back(t);
                out->names.push_back(n);
            }
        } else {
            *err = "unknown header line: " + line;
            return false;
        }
    }
    if (out->format == "ascii") {
        // The ASCII body ignores line breaks: it takes count times the number of properties values
        // in order, and any further token is an error.
        std::istringstream body(bytes.substr(pos));
        for (size_t r = 0; r < out->count; r++) {
            std::vector<double> row;
            for (size_t c = 0; c < out->names.size(); c++) {
                double v;
                if (!(body >> v)) {
                    *err = "short ascii body";
                    return false;
                }
                row.push_back(v);
            }
            out->rows.push_back(row);
        }
        std::string rest;
        if (body >> rest) {
            *err = "trailing data: " + rest;
            return false;
        }
        return true;
    }
    if (out->format != "binary_little_endian") {
        *err = "unsupported format " + out->format;
        return false;
    }
    const unsigned char *p = (const unsigned char *)bytes.data();
    for (size_t r = 0; r < out->count; r++) {
        std::vector<double> row;
        for (size_t c = 0; c < out->names.size(); c++) {
            size_t n = type_size(out->types[c]);
            // pos never passes the image size, so this subtraction cannot wrap.
            if (bytes.size() - pos < n) {
                *err = "short binary body";
                return false;
            }
            row.push_back(decode_le(out->types[c], p + pos));
            pos += n;
        }
        out->rows.push_back(row);
    }
    if (pos != bytes.size()) {
        *err = "trailing bytes";
        return false;
    }
    return true;
}

} // namespace vzt
