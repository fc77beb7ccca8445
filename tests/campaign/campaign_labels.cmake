# Read by ctest after the discovered campaign cases: labels every one of them.
foreach(campaign_test IN LISTS fault_campaign_tests_TESTS)
    set_tests_properties("${campaign_test}" PROPERTIES LABELS "e2e;campaign")
endforeach()
