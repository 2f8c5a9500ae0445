// make_zip OUTPUT: writes an ordinary ZIP file with libzip, as any archiver
// would: no marker block. `molvane-archive mark` turns it into an
// application archive.
#include <cstdio>
#include <cstring>
#include <zip.h>

namespace {

// A fixed time, so that the same archive comes out on every run.
constexpr time_t entry_time = 1767225600;  // 2026-01-01 00:00:00 UTC

bool add_entry(zip_t *archive, const char *name, const char *text)
{
    zip_source_t *data = zip_source_buffer(archive, text, std::strlen(text), 0);
    const zip_int64_t index = zip_file_add(archive, name, data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(data);
        return false;
    }
    return zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), entry_time, 0) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_zip OUTPUT\n");
        return 2;
    }
    int error = 0;
    zip_t *archive = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        std::fprintf(stderr, "make_zip: %s: cannot create (libzip error %d)\n", argv[1], error);
        return 1;
    }
    if (!add_entry(archive, "main.txt", "Hello from inside the archive.\n") ||
        !add_entry(archive, "data/numbers.txt", "1 2 3 5 8 13 21 34 55 89\n") || zip_close(archive) != 0) {
        std::fprintf(stderr, "make_zip: %s: %s\n", argv[1], zip_strerror(archive));
        zip_discard(archive);
        return 1;
    }
    return 0;
}
