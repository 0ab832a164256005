import Quorvelin.Screens

// A line icon by name and colour; drawn by the C++ LineIcon.
LineIcon {}
