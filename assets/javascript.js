function hideAndReveal(hide, reveal){
    hide.style.display = "none";
    document.getElementById(reveal).style.display = "block";
    return null;
}