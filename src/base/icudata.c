/* ICU's common data package, empty.
 *
 * kiv links ICU's common library statically for character properties and case
 * mappings, which ICU compiles into that library. Its data archive (30 MB of
 * locales, converters, collation and break rules) is never read, but ICU's
 * data loader, which the property code links, names the archive's entry
 * point. This empty package stands in for the archive, as ICU's own stub data
 * library does: a lookup that would need the archive finds nothing there and
 * fails with an error value. C, so that the layer's C++ sources do not pick it
 * up: it is linked after ICU (cmake/deps.cmake). */
#include <unicode/udata.h>
#include <unicode/utypes.h>

struct EmptyCommonData {
  uint16_t header_size;
  uint8_t magic1, magic2;
  UDataInfo info;
  char padding[8];
  uint32_t count, reserved;
  uint64_t toc[2]; /* room for one entry; `count` says there is none */
};

const struct EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    .header_size = 32,
    .magic1 = 0xda,
    .magic2 = 0x27,
    .info =
        {
            .size = sizeof(UDataInfo),
            .isBigEndian = U_IS_BIG_ENDIAN,
            .charsetFamily = U_CHARSET_FAMILY,
            .sizeofUChar = sizeof(UChar),
            .dataFormat = {0x43, 0x6d, 0x6e, 0x44}, /* "CmnD" */
            .formatVersion = {1, 0, 0, 0},
        },
    .count = 0,
};
