# The package's version: the library's it was made with (a test holds them equal).
__version__ = "0.9.5.282"
