# Read by ctest in the sanitizer build. faketime, which some tests run the program under, preloads
# its library ahead of the ASan runtime; ASan would refuse to start.
set(ENV{ASAN_OPTIONS} "verify_asan_link_order=0:$ENV{ASAN_OPTIONS}")
