// The browser application's static files, compiled into the executable from
// src/web/static at build time (see embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace cv::web {

struct StaticFile {
  std::string_view path;         // "/index.html", "/app.js", "/style.css"
  std::string_view contentType;  // by the file's extension
  std::string_view body;
  std::string_view sha256;       // lowercase hex of the body's SHA-256
};

std::span<const StaticFile> staticFiles();

}  // namespace cv::web
