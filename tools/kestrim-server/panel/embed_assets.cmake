# SPDX-License-Identifier: MIT
# Writes OUTPUT, a C++ file holding each of ASSETS (files in ASSET_DIR) as a
# byte array in PANEL_ASSETS, so that the server carries its page and needs
# no files at run time. cmake -DOUTPUT=... -DASSET_DIR=... -DASSETS=a,b -P
string(REPLACE "," ";" ASSETS "${ASSETS}")
set(body "")
set(table "")
set(index 0)
foreach(name ${ASSETS})
  file(READ ${ASSET_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char asset${index}[] = {${bytes}0};\n")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "no content type for ${name}")
  endif()
  string(APPEND table "    {\"/${name}\", \"${type}\", asset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from ${ASSETS} by embed_assets.cmake.\n"
     "#include \"panel_assets.h\"\n\nnamespace {\n${body}}  // namespace\n\n"
     "const PanelAsset PANEL_ASSETS[] = {\n${table}    {nullptr, nullptr, nullptr, 0}};\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
