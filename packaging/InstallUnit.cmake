# Installs the systemd unit; included by the install script, where
# CMAKE_INSTALL_PREFIX is the prefix actually installed to.
#   KELVO_UNIT_TEMPLATE  kelvo-agent.service.in
#   KELVO_BINDIR         binary folder, relative to the prefix
#   KELVO_UNIT_WORKDIR   scratch folder for the configured unit
string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  # Debian 12 keeps package units in /lib/systemd/system, not /usr/lib.
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir "${prefix}/lib/systemd/system")
endif()
if(IS_ABSOLUTE "${KELVO_BINDIR}")
  set(KELVO_AGENT_EXECUTABLE "${KELVO_BINDIR}/kelvo-agent")
else()
  set(KELVO_AGENT_EXECUTABLE "${prefix}/${KELVO_BINDIR}/kelvo-agent")
endif()
# A scratch folder of its own: two installs (cpack runs in parallel tests) may
# share the build tree.
string(RANDOM LENGTH 12 scratch)
set(scratch "${KELVO_UNIT_WORKDIR}/${scratch}")
configure_file("${KELVO_UNIT_TEMPLATE}" "${scratch}/kelvo-agent.service" @ONLY)
# file(INSTALL) puts DESTDIR in front, as the generated install rules do.
file(INSTALL "${scratch}/kelvo-agent.service" DESTINATION "${unit_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${scratch}")
