# SPDX-License-Identifier: MIT
# The diagrams of docs/integration.md, built from their dot sources into
# build/docs/diagrams (target "diagrams", part of the default build when
# graphviz is installed). The SVGs committed next to the sources are what the
# guide shows in the source tree; tests/docs checks they still match the
# sources, and installs take the freshly built ones when there are any.
find_program(VARNEL_DOT dot)
file(GLOB VARNEL_DIAGRAM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/diagrams/*.dot)
set(VARNEL_DIAGRAMS)
foreach(source IN LISTS VARNEL_DIAGRAM_SOURCES)
  get_filename_component(name ${source} NAME_WE)
  if(VARNEL_DOT)
    set(svg ${PROJECT_BINARY_DIR}/docs/diagrams/${name}.svg)
    add_custom_command(OUTPUT ${svg}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs/diagrams
      COMMAND ${VARNEL_DOT} -Tsvg ${source} -o ${svg}
      DEPENDS ${source}
      COMMENT "Drawing docs/diagrams/${name}.svg"
      VERBATIM)
  else()
    set(svg ${PROJECT_SOURCE_DIR}/docs/diagrams/${name}.svg)
  endif()
  list(APPEND VARNEL_DIAGRAMS ${svg})
endforeach()
if(VARNEL_DOT)
  add_custom_target(diagrams ALL DEPENDS ${VARNEL_DIAGRAMS})
endif()
