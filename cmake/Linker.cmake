# LLVM's linker when the compiler can use it: it links the large test programs in a second where
# the default one takes ten or more, which counts on a machine with few cores.
option(VL_USE_LLD "Link with lld when it is installed" ON)
if(VL_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" VL_HAVE_LLD)
  if(VL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
