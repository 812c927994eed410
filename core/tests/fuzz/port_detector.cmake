quorvel_fuzz(port_detector
  "${CMAKE_CURRENT_LIST_DIR}/port_detector_fuzz.cpp"
  "${QUORVEL_SRC}/portforward/port_detector.cpp")
