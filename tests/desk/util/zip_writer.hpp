#pragma once

#include "desk/util/bytes.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zip.h>

namespace desk::util::testing {

struct file_spec {
    std::string name;
    std::string content;
    zip_int32_t method = ZIP_CM_DEFLATE;
    zip_uint16_t encryption = ZIP_EM_NONE;
};

// Writes an archive into memory with libzip's writer.
inline bytes make_zip(const std::vector<file_spec>& files) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& file : files) {
        zip_source_t* content =
            zip_source_buffer(archive, file.content.data(), file.content.size(), 0);
        const zip_int64_t index =
            zip_file_add(archive, file.name.c_str(), content, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << zip_strerror(archive);
        EXPECT_EQ(zip_set_file_compression(archive, index, file.method, 0), 0);
        if (file.encryption != ZIP_EM_NONE) {
            EXPECT_EQ(zip_file_set_encryption(archive, index, file.encryption, "secret"), 0);
        }
    }
    EXPECT_EQ(zip_close(archive), 0);

    zip_stat_t stat;
    EXPECT_EQ(zip_source_stat(buffer, &stat), 0);
    bytes out(stat.size);
    EXPECT_EQ(zip_source_open(buffer), 0);
    EXPECT_EQ(zip_source_read(buffer, out.data(), out.size()),
              static_cast<zip_int64_t>(out.size()));
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

} // namespace desk::util::testing
